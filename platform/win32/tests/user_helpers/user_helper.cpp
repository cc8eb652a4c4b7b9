// What it does is its first argument; it prints the result on one line:
//   spi-get <action>                   the setting (1/0; MinAnimate for SPI_GETANIMATION)
//   spi-set <action> <value> <flags>   "ok", or "error <code>"
//   env <name>                         the variable's value, or "missing"
//   peb <pid>                          the process's command line read through its 32-bit
//                                      process environment block, or "error <code>"
//   post <hwnd>                        posts WM_NULL to the window: "ok", or "error <code>"
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

void print(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  std::printf("%s\n", s.c_str());
}

int error() {
  std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
  return 1;
}

UINT number(const wchar_t* s) { return static_cast<UINT>(std::wcstoul(s, nullptr, 0)); }

int spi_get(UINT action) {
  if (action == SPI_GETANIMATION) {
    ANIMATIONINFO ai{sizeof ai, 0};
    if (!SystemParametersInfoW(action, sizeof ai, &ai, 0)) return error();
    std::printf("%d\n", ai.iMinAnimate);
    return 0;
  }
  BOOL on = FALSE;
  if (!SystemParametersInfoW(action, 0, &on, 0)) return error();
  std::printf("%d\n", on ? 1 : 0);
  return 0;
}

int spi_set(UINT action, UINT value, UINT flags) {
  BOOL ok;
  if (action == SPI_SETANIMATION) {
    ANIMATIONINFO ai{sizeof ai, static_cast<int>(value)};
    ok = SystemParametersInfoW(action, sizeof ai, &ai, flags);
  } else if (action == SPI_SETDRAGFULLWINDOWS || action == SPI_SETFONTSMOOTHING) {
    ok = SystemParametersInfoW(action, value, nullptr, flags);
  } else {
    ok = SystemParametersInfoW(action, 0, reinterpret_cast<PVOID>(static_cast<uintptr_t>(value)), flags);
  }
  if (!ok) return error();
  std::printf("ok\n");
  return 0;
}

// As a 32-bit program reads another's command line: the basic information's block,
// its process parameters at offset 16, their command line at offset 64.
int peb(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) return error();
  using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(GetProcAddress(LoadLibraryW(L"ntdll.dll"), "NtQueryInformationProcess"));
  PROCESS_BASIC_INFORMATION info{};
  ULONG len = 0;
  if (!query || query(h, ProcessBasicInformation, &info, sizeof info, &len) != 0) return error();
  BYTE block[472], params[72];
  SIZE_T got = 0;
  if (!ReadProcessMemory(h, info.PebBaseAddress, block, sizeof block, &got)) return error();
  uint32_t at = 0;
  memcpy(&at, block + 16, 4);
  if (!ReadProcessMemory(h, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(at)), params, sizeof params, &got))
    return error();
  uint16_t bytes = 0;
  uint32_t buffer = 0;
  memcpy(&bytes, params + 64, 2);
  memcpy(&buffer, params + 68, 4);
  std::wstring line(bytes / sizeof(WCHAR), L'\0');
  if (!ReadProcessMemory(h, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(buffer)), line.data(), bytes, &got))
    return error();
  CloseHandle(h);
  print(line);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"spi-get" && argc == 3) return spi_get(number(argv[2]));
  if (mode == L"spi-set" && argc == 5) return spi_set(number(argv[2]), number(argv[3]), number(argv[4]));
  if (mode == L"env" && argc == 3) {
    WCHAR value[4096];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
    print(n ? std::wstring(value, n) : L"missing");
    return 0;
  }
  if (mode == L"peb" && argc == 3) return peb(number(argv[2]));
  if (mode == L"post" && argc == 3) {
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    if (!PostMessageW(h, WM_NULL, 0, 0)) return error();
    std::printf("ok\n");
    return 0;
  }
  std::fprintf(stderr, "usage: user_helper spi-get|spi-set|env|peb|post ...\n");
  return 2;
}
