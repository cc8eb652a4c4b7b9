// Debugger presence.
#pragma once
#include "winnt.h"

// TRUE while a debugger is attached to the process (a tracer of the Linux process).
WINBASEAPI BOOL WINAPI IsDebuggerPresent(void);
