// "kqmachine security <windows path>": the security descriptor of a file or folder of the
// machine in SDDL (owner, group and DACL), as GetNamedSecurityInfoW reads it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

#include "commands.h"
#include "kq/machine/text.h"

namespace kqmachine {

int security_command(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: kqmachine security <windows path>\n", stderr);
    return 2;
  }
  constexpr SECURITY_INFORMATION kParts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error = GetNamedSecurityInfoW(args[0].c_str(), SE_FILE_OBJECT, kParts, nullptr, nullptr, nullptr, nullptr, &sd);
  LPWSTR text = nullptr;
  if (error == ERROR_SUCCESS &&
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kParts, &text, nullptr))
    error = GetLastError();
  LocalFree(sd);
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "ERROR: %s: error %lu\n", kq::text::to_utf8(args[0]).c_str(),
                 static_cast<unsigned long>(error));
    return 1;
  }
  std::printf("%s\n", kq::text::to_utf8(text).c_str());
  LocalFree(text);
  return 0;
}

}  // namespace kqmachine
