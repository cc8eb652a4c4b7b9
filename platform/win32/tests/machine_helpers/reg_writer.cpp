// Writes values v0, v1, ... under HKLM\SOFTWARE\<key>, one call each. Without a count it
// writes forever and prints the index of each value after its call returned (it is
// committed then); with one it writes that many values and prints only the count.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::wstring key = L"SOFTWARE\\";
  for (const char* p = argv[1]; *p; ++p) key += static_cast<wchar_t>(*p);
  const bool counted = argc > 2;
  const DWORD count = counted ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 0;
  HKEY k;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  for (DWORD i = 0; !counted || i < count; ++i) {
    std::wstring name = L"v" + std::to_wstring(i);
    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i)) return 1;
    if (!counted) {
      std::printf("%u\n", i);
      std::fflush(stdout);
    }
  }
  std::printf("%u\n", count);
  return 0;
}
