#pragma once
#include "winnt.h"
#include "winuser.h"

// Splits a command line as Windows programs do: the first argument (the program) runs
// to the next quote when it starts with one, else to the first space or tab; in the
// others, 2n backslashes before a quote give n and the quote opens or closes quoting,
// 2n+1 give n and a literal quote, other backslashes are literal, and inside quotes a
// doubled quote is a literal quote that ends the quoting. An empty command line gives
// the module's path. One LocalAlloc block, freed with LocalFree.
WINBASEAPI LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// ShellExecuteW results at or below 32 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Starts a program of the machine (verb null, "open" or "runas" on an .exe file) with
// CreateProcessW; a result above 32 is success. Other files and verbs have no
// association here (SE_ERR_NOASSOC).
WINBASEAPI HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                          LPCWSTR lpDirectory, INT nShowCmd);
