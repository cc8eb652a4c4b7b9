#include "basics.h"

#include "mi/delay_load.h"
#include "tyk/basics.h"

namespace tyk::kelvaransync {

namespace {

constinit tyk::mi::delay_load::library g_basics("tykbasics.dll");
tyk::mi::delay_load::import g_main(g_basics, "tykbasicsDllMain");
tyk::mi::delay_load::import g_init(g_basics, "basicsInit");
tyk::mi::delay_load::import g_free(g_basics, "basicsFree");
tyk::mi::delay_load::import g_fileVerify(g_basics, "DSA_FileVerify");
tyk::mi::delay_load::import g_blockVerify(g_basics, "DSA_BlockVerify");

}  // namespace

void AttachBasics() {
  g_main.call<decltype(::tykbasicsDllMain)>(1, nullptr, nullptr, nullptr);
  g_init.call<decltype(::basicsInit)>(0);
}

void DetachBasics() {
  g_free.call<decltype(::basicsFree)>(0);
  g_main.call<decltype(::tykbasicsDllMain)>(0, nullptr, nullptr, nullptr);
}

bool FileSignatureValid(const std::wstring& path) {
  return g_fileVerify.call<decltype(::DSA_FileVerify)>(path.c_str(), 0, kConfigKeySelection, 0, 0) != 0;
}

bool BlockSignatureValid(const std::vector<uint8_t>& bytes) {
  return g_blockVerify.call<decltype(::DSA_BlockVerify)>(bytes.data(), static_cast<DWORD>(bytes.size()),
                                                          kConfigKeySelection, 0, 0) != 0;
}

}  // namespace tyk::kelvaransync
