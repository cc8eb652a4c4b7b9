// Debugger presence.
#pragma once
#include "winnt.h"

// TRUE while a debugger is attached to the process (a tracer of the Linux process).
WINBASEAPI BOOL WINAPI IsDebuggerPresent(void);

// Debugger output: the text goes to the process's standard error as one line.
WINBASEAPI void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
