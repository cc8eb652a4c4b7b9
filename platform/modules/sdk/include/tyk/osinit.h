// Export of the maker's OS library, tykosinit.dll.
#pragma once
#include "tyk/sdk.h"

// 1 at the start of a process, 0 at its end (only after a start that answered true).
TYK_SDK_EXPORT bool tykosinitInitialize(int start);
