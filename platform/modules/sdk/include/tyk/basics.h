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

// Whether a file carries a valid signature of one of the key sets that `key_selection`
// names (bit n: key set n): its last 144 bytes are a signature block over everything
// before them. Non-zero: genuine. The other arguments are reserved (0).
TYK_SDK_EXPORT int DSA_FileVerify(const wchar_t* path, int reserved1, DWORD key_selection, int reserved2,
                                  int reserved3);
// The same check over `size` bytes in memory: their last 144 bytes a signature block of
// a selected key set over the bytes before them. Non-zero: genuine.
TYK_SDK_EXPORT int DSA_BlockVerify(const BYTE* data, DWORD size, DWORD key_selection, int reserved1, int reserved2);
// The SHA-256 digest of a file's content into the 32 bytes at `digest`. 0 on success,
// else a Win32 error (the buffer is then left alone).
TYK_SDK_EXPORT int sha256GenerateFromName(const wchar_t* path, BYTE* digest);
