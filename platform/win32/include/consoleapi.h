#pragma once
#include "winnt.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
#define ATTACH_PARENT_PROCESS ((DWORD)-1)
#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// SIGINT arrives as CTRL_C_EVENT and SIGTERM as CTRL_CLOSE_EVENT once a handler is set.
// Handlers run on a thread of their own, newest first, until one returns TRUE; when none
// does (and always after CTRL_CLOSE_EVENT) the process ends with STATUS_CONTROL_C_EXIT.
// SetConsoleCtrlHandler(NULL, TRUE) makes the process ignore CTRL_C_EVENT.
WINBASEAPI BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);
// Group 0 is this process; another id is a process of the machine (sent the signal).
WINBASEAPI BOOL WINAPI GenerateConsoleCtrlEvent(DWORD dwCtrlEvent, DWORD dwProcessGroupId);
// Console attachment is bookkeeping only; output always reaches the Linux streams.
WINBASEAPI BOOL WINAPI AllocConsole(void);
WINBASEAPI BOOL WINAPI AttachConsole(DWORD dwProcessId);
WINBASEAPI BOOL WINAPI FreeConsole(void);
WINBASEAPI HWND WINAPI GetConsoleWindow(void);
// TRUE for a std handle whose Linux stream is a terminal.
WINBASEAPI BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
WINBASEAPI BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);
// Written as UTF-8 to the std handle's Linux stream (terminal, pipe or file alike).
WINBASEAPI BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                                     LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
WINBASEAPI UINT WINAPI GetConsoleOutputCP(void);
WINBASEAPI BOOL WINAPI SetConsoleOutputCP(UINT wCodePageID);
WINBASEAPI UINT WINAPI GetConsoleCP(void);
WINBASEAPI BOOL WINAPI SetConsoleCP(UINT wCodePageID);
