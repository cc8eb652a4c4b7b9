// Exports of the maker's common library, tykbasics.dll (C names, as the maker gives them).
#pragma once
#include <windows.h>

#include "tyk/sdk.h"

// The machine's hardware identifier: a stable hash of the machine's identity, 16 bytes
// into `short_id` and 32 bytes into `long_id` (either may be null). 0 on success, a
// Win32 error otherwise (the buffers are then left alone).
TYK_SDK_EXPORT int GetHardwareId(BYTE* short_id, BYTE* long_id);
// A mutex shared by every process of the machine (the global namespace when `global` is
// non-zero, the caller's session otherwise), named after `identifier`. Null on failure,
// with the last error.
TYK_SDK_EXPORT HANDLE secCreateSharedMutex(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, DWORD identifier,
                                           BOOL global);
// The library's entry: 1 attaches, 0 detaches (counted). 0 on success.
TYK_SDK_EXPORT int tykbasicsDllMain(DWORD reason, void* reserved1, void* reserved2, void* reserved3);
// Initialises the library's services for an attached user; 0 on success,
// ERROR_INVALID_STATE while nobody is attached.
TYK_SDK_EXPORT int basicsInit(int flags);
TYK_SDK_EXPORT void basicsFree(int flags);
