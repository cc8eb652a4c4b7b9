#include "exceptions/hardware_id.h"

#include <windows.h>

#include <cstring>

namespace tyk::system {

void get_hardware_id(void* buffer) {
  using GetHardwareIdFn = int(WINAPI*)(DWORD flags, BYTE* buffer);
  std::memset(buffer, 0, hardware_id_size);
  HMODULE library = LoadLibraryW(L"tykbasics.dll");
  if (!library) return;
  if (auto fn = reinterpret_cast<GetHardwareIdFn>(GetProcAddress(library, "GetHardwareId"))) {
    try {
      fn(0, static_cast<BYTE*>(buffer));
    } catch (...) {
      // A failing call leaves a zero identifier, never a half-written one.
      std::memset(buffer, 0, hardware_id_size);
    }
  }
  FreeLibrary(library);
}

}  // namespace tyk::system
