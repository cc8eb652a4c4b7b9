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

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// ShellExecuteW with the structure: cbSize must be sizeof(SHELLEXECUTEINFOW)
// (ERROR_INVALID_PARAMETER). hInstApp gets the ShellExecuteW result; on failure the
// result is FALSE with the Win32 error. With SEE_MASK_NOCLOSEPROCESS, hProcess is the
// started process (the caller closes it), else null. nShow is accepted and not applied.
WINBASEAPI BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

// Icons of an icon file (.ico): the file holds icon 0 only. For each icon from nIconIndex
// on (at most nIcons) a large icon (the image nearest 32x32) and a small one (nearest
// 16x16) go to the arrays that are not null; the result is the number of icons
// extracted. nIconIndex -1 with both arrays null counts the file's icons. Images are not
// scaled; PNG images are skipped. A missing file: 0 with ERROR_FILE_NOT_FOUND; any other
// file (executables included: their binaries carry no icon resources here) has no icons.
WINBASEAPI UINT WINAPI ExtractIconExW(LPCWSTR lpszFile, int nIconIndex, HICON* phiconLarge, HICON* phiconSmall,
                                      UINT nIcons);
