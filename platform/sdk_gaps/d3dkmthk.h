// d3dkmthk.h, the display driver model's thunks of gdi32.dll, which mingw-w64 does not
// ship: the stand-in's own declarations (written from the Windows documentation) serve the
// check.
#pragma once
#include "../win32/include/d3dkmthk.h"
