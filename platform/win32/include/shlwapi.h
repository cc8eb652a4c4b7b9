// The shell's light-weight path helpers, over paths of at most MAX_PATH characters.
#pragma once
#include "windows.h"

// Appends "\" unless the path ends with one; returns the terminating zero, or null when
// the result would not fit MAX_PATH characters.
extern "C" KQ_WIN32_API LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath);
// The file or folder exists (through the WOW64 redirection of the calling thread).
extern "C" KQ_WIN32_API BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);
// The "." of the last name's extension, or the terminating zero when it has none.
extern "C" KQ_WIN32_API LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
// The last name of the path (after the last "\", "/" or ":" that is not at its end).
extern "C" KQ_WIN32_API LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
// Looks for a file name in ppszOtherDirs (null-terminated list, may be null), the current
// folder, the system folder, the Windows folder and the folders of %PATH%; on success
// the buffer (MAX_PATH characters) receives the full path.
extern "C" KQ_WIN32_API BOOL WINAPI PathFindOnPathW(LPWSTR pszPath, PCWSTR* ppszOtherDirs);
// False for "\..." and "X:...", true otherwise.
extern "C" KQ_WIN32_API BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
// Removes blanks at both ends, in place.
extern "C" KQ_WIN32_API void WINAPI PathRemoveBlanksW(LPWSTR pszPath);
// A bare file name is searched like PathFindOnPathW; anything else, or a name not found,
// becomes its full path.
extern "C" KQ_WIN32_API BOOL WINAPI PathSearchAndQualifyW(LPCWSTR pszPath, LPWSTR pszBuf, UINT cchBuf);
