// Debugger presence.
#pragma once
#include "winnt.h"

// TRUE while a debugger is attached to the process (a tracer of the Linux process), until
// code patched the function's entry (GetProcAddress) to return zero.
WINBASEAPI BOOL WINAPI IsDebuggerPresent(void);
// Whether a debugger of the machine (kq_lrpc.h) is attached to the process.
WINBASEAPI BOOL WINAPI CheckRemoteDebuggerPresent(HANDLE hProcess, PBOOL pbDebuggerPresent);

// Debugger output: the text goes to the process's standard error as one line.
WINBASEAPI void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
