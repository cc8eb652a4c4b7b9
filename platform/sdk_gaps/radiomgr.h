// radiomgr.h, the media radio manager's interfaces, which mingw-w64 does not ship: the
// stand-in's own declarations (written from the Windows documentation) serve the check.
#pragma once
#include "../win32/include/radiomgr.h"
