// Writes values v0, v1, ... under HKLM\SOFTWARE\<key> forever, one call each, and prints
// the index of each value after its call returned (it is committed then).
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::wstring key = L"SOFTWARE\\";
  for (const char* p = argv[1]; *p; ++p) key += static_cast<wchar_t>(*p);
  HKEY k;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  for (DWORD i = 0;; ++i) {
    std::wstring name = L"v" + std::to_wstring(i);
    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i)) return 1;
    std::printf("%u\n", i);
    std::fflush(stdout);
  }
}
