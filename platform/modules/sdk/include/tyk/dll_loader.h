// Exports of the maker's loader, tykloader.dll. The loader keeps its own hold on every
// library it loaded, counted per library.
#pragma once
#include <windows.h>

#include "tyk/sdk.h"

// Loads the library at `path` and holds it; `reserved` is unused (pass null). Null on
// failure, with the loader's last error.
TYK_SDK_EXPORT HMODULE tyk_dll_loader_load_dll(const wchar_t* path, const wchar_t* reserved);
// Releases one hold of the loader on the library; false when the loader holds none.
TYK_SDK_EXPORT bool tyk_dll_loader_free_dll(HMODULE module);
// How many holds the loader keeps on the library of that file name ("x.dll", without
// case); 0 when none. For diagnostics.
TYK_SDK_EXPORT int tyk_dll_loader_held_count(const wchar_t* file_name);
