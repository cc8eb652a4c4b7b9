// Prints what its own image headers show: the debug directory's size, and whether its
// module handle still finds its own export.
#include <windows.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 0;

int main() {
  HMODULE self = GetModuleHandleW(nullptr);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(self) + dos->e_lfanew);
  std::printf("debug directory %u, export %s\n",
              static_cast<unsigned>(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].Size),
              GetProcAddress(self, "kq_process_wow64") ? "found" : "missing");
  return 0;
}
