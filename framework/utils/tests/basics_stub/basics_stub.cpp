// Records its calls in HKLM\SOFTWARE\KqTest\Basics "Calls" and answers basicsInit with
// that key's "InitResult" (0 when absent).
#include <windows.h>

#include <string>

namespace {

const wchar_t kKey[] = L"SOFTWARE\\KqTest\\Basics";

// Appends the call and a ";" to the stored list, starting a new list when the value cannot be
// read. The read buffer holds 1024 wide characters, sized in bytes.
void record(const std::wstring& call) {
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf;
  std::wstring calls;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Calls", RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS)
    calls = buf;
  calls += call + L";";
  // The byte size includes the terminating zero, as REG_SZ expects.
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Calls", REG_SZ, calls.c_str(),
                  static_cast<DWORD>((calls.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

extern "C" {

// Records the reason only; the return value is always 0.
__attribute__((visibility("default"))) int WINAPI tykbasicsDllMain(int reason, int, int, int) {
  record(L"main " + std::to_wstring(reason));
  return 0;
}

__attribute__((visibility("default"))) int WINAPI basicsInit(int flags) {
  record(L"init " + std::to_wstring(flags));
  DWORD result = 0, size = sizeof result;
  // When the value is absent the read fails, leaving result at 0, so basicsInit returns 0.
  RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"InitResult", RRF_RT_REG_DWORD, nullptr, &result, &size);
  return static_cast<int>(result);
}

__attribute__((visibility("default"))) int WINAPI basicsFree(int flags) {
  record(L"free " + std::to_wstring(flags));
  return 0;
}

}  // extern "C"
