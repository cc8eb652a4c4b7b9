// A 32-bit program: prints the REG_SZ value argv[2] of HKLM\argv[1] read in its default
// registry view, or "missing".
#include <windows.h>

#include <cstdio>
#include <string>

extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

static std::wstring widen(const char* s) {
  std::wstring w;
  for (; *s; ++s) w += static_cast<wchar_t>(*s);
  return w;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  wchar_t buf[256];
  DWORD size = sizeof buf, type = 0;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(argv[1]).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS ||
      RegQueryValueExW(k, widen(argv[2]).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS) {
    std::printf("missing\n");
    return 0;
  }
  std::printf("%ls\n", buf);
  return 0;
}
