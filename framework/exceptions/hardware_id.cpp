/*
 * Loads the common library by name, lets its GetHardwareId fill the 32-byte buffer and frees the
 * library again, turning a missing library, a missing function or a throwing call into a Win32
 * error and zeros.
 */
#include "exceptions/hardware_id.h"

#include <windows.h>

#include <cstring>

#include "tyk/basics.h"

namespace tyk::system {

int get_hardware_id(void* buffer) {
  // Zeroing first also covers the early return without the library.
  std::memset(buffer, 0, hardware_id_size);
  HMODULE library = LoadLibraryW(L"tykbasics.dll");
  if (!library) return ERROR_MOD_NOT_FOUND;
  int result = ERROR_PROC_NOT_FOUND;
  if (auto fn = reinterpret_cast<decltype(&::GetHardwareId)>(GetProcAddress(library, "GetHardwareId"))) {
    try {
      result = fn(nullptr, static_cast<BYTE*>(buffer));
    } catch (...) {
      result = ERROR_INTERNAL_ERROR;
    }
    // A failing call leaves a zero identifier, never a half-written one.
    if (result != 0) std::memset(buffer, 0, hardware_id_size);
  }
  FreeLibrary(library);
  return result;
}

}  // namespace tyk::system
