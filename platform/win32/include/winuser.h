#pragma once
#include "winnt.h"
#include "wingdi.h"
#include "winuser_notify.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

// Icons are objects of the process holding copies of their mask and colour bitmaps
// (wingdi.h); GetIconInfo hands out new copies, which the caller deletes.
typedef struct _ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
} ICONINFO, *PICONINFO;

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#ifndef ERROR_INVALID_ICON_HANDLE
#define ERROR_INVALID_ICON_HANDLE 1414L
#endif

#define LR_DEFAULTCOLOR 0x00000000
#define LR_MONOCHROME 0x00000001
#define LR_DEFAULTSIZE 0x00000040
#define LR_SHARED 0x00008000

WINBASEAPI HICON WINAPI CreateIconIndirect(PICONINFO piconinfo);
// An icon from an icon resource (BITMAPINFOHEADER with twice the height, palette, colour
// rows and mask rows bottom-up, each padded to 4 bytes). The icon keeps the resource's
// size and depth: cxDesired and cyDesired do not scale it. PNG images are not read
// (ERROR_INVALID_DATA).
WINBASEAPI HICON WINAPI CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer,
                                                 int cxDesired, int cyDesired, UINT Flags);
WINBASEAPI BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo);
WINBASEAPI BOOL WINAPI DestroyIcon(HICON hIcon);

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW, WNDCLASSEX;

// Window classes are per process, keyed by module and name, as Windows keeps them.
WINBASEAPI ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
WINBASEAPI BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);
WINBASEAPI BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
WINBASEAPI LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CLEANBOOT 67
#define SM_SERVERR2 89
#define SM_REMOTESESSION 0x1000
#define SM_SHUTTINGDOWN 0x2000
// SM_SERVERR2 from the machine image; the machine is never shutting down nor remote.
WINBASEAPI int WINAPI GetSystemMetrics(int nIndex);
// A thread's GUI state: only its active window (its newest top-level window) is known.
typedef struct tagGUITHREADINFO {
  DWORD cbSize;
  DWORD flags;
  HWND hwndActive;
  HWND hwndFocus;
  HWND hwndCapture;
  HWND hwndMenuOwner;
  HWND hwndMoveSize;
  HWND hwndCaret;
  RECT rcCaret;
} GUITHREADINFO, *PGUITHREADINFO, *LPGUITHREADINFO;
WINBASEAPI BOOL WINAPI GetGUIThreadInfo(DWORD idThread, PGUITHREADINFO pgui);
// A window whose thread stopped taking messages: the machine's meta
// "window.hung.<handle in decimal>" is "1".
WINBASEAPI BOOL WINAPI IsHungAppWindow(HWND hwnd);

#include "kq_winuser_windows.h"

// Integer resource ids passed where a name is expected.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_STRING MAKEINTRESOURCEW(6)

// A string-table entry of a module (a resource file loaded as data): up to size - 1
// characters and a terminator, the number copied returned; size 0 stores a read-only
// pointer to the text in *buffer and returns its length. 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND without a string table, ERROR_RESOURCE_NAME_NOT_FOUND
// for an id it lacks (or whose text is empty).
WINBASEAPI int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// Lets a process started by this one take the foreground: any running process of the
// machine (or ASFW_ANY) is accepted; another id fails with ERROR_INVALID_PARAMETER.
#define ASFW_ANY ((DWORD)-1)
WINBASEAPI BOOL WINAPI AllowSetForegroundWindow(DWORD dwProcessId);
