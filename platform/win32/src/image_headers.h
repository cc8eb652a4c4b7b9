// The executable's module handle is its image base, as on Windows: the headers that
// Windows code reads there (DOS and NT headers, the data directories) are built once from
// the ELF executable. The one directory in use is the debug directory: its one CodeView
// "RSDS" entry carries the executable's GNU build-id (the GUID is the build-id's first 16
// bytes in memory order, zero-filled when shorter; age 1) and the executable's host path.
// A program linked without a build-id has an empty debug directory.
#pragma once
#include <windows.h>

namespace kq::win32 {

HMODULE executable_image();
// The dynamic loader's handle behind a module handle: the program's for the executable's
// image, the handle itself for a library's.
void* host_module(HMODULE module);

}  // namespace kq::win32
