// The maker's loader, tykloader.dll, as the program calls it.
#pragma once
#include <windows.h>

namespace tyk::dll_loader {

// Registers and loads the library with the loader; the second argument is passed null.
HMODULE load_dll(const wchar_t* path, const wchar_t* reserved);
// Releases the loader's hold on the library.
bool free_dll(HMODULE module);

}  // namespace tyk::dll_loader
