#pragma once
#include "winnt.h"

// Splits a command line as Windows programs do: the first argument (the program) runs
// to the next quote when it starts with one, else to the first space or tab; in the
// others, 2n backslashes before a quote give n and the quote opens or closes quoting,
// 2n+1 give n and a literal quote, other backslashes are literal, and inside quotes a
// doubled quote is a literal quote that ends the quoting. An empty command line gives
// the module's path. One LocalAlloc block, freed with LocalFree.
WINBASEAPI LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
