#pragma once
#include "winnt.h"

// Anonymous pipes over Linux pipes. Both ends are inheritable when the security
// attributes say so (then pass them as a child's std handles). ReadFile on the read end
// fails with ERROR_BROKEN_PIPE once every write end is closed and the data is read;
// WriteFile fails with ERROR_BROKEN_PIPE once the read end is closed.
WINBASEAPI BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                                  DWORD nSize);
// On the read end: copies what is buffered without taking it (nBufferSize may be 0),
// and the bytes available; ERROR_BROKEN_PIPE when nothing is left and the writers are gone.
WINBASEAPI BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                                     LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
