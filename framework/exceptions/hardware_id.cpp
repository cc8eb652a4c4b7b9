#include "exceptions/hardware_id.h"

#include <windows.h>

#include <cstring>

#include "tyk/basics.h"

namespace tyk::system {

void get_hardware_id(void* buffer) {
  std::memset(buffer, 0, hardware_id_size);
  HMODULE library = LoadLibraryW(L"tykbasics.dll");
  if (!library) return;
  if (auto fn = reinterpret_cast<decltype(&::GetHardwareId)>(GetProcAddress(library, "GetHardwareId"))) {
    try {
      fn(nullptr, static_cast<BYTE*>(buffer));
    } catch (...) {
      // A failing call leaves a zero identifier, never a half-written one.
      std::memset(buffer, 0, hardware_id_size);
    }
  }
  FreeLibrary(library);
}

}  // namespace tyk::system
