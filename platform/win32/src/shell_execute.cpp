// ShellExecuteW and ShellExecuteExW: programs of the machine start through CreateProcessW;
// nothing else has an association here.
#include <shellapi.h>
#include <windows.h>

#include <string>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;

namespace {

// Starts programs for ShellExecuteW and ShellExecuteExW: only files ending in .exe, with no verb,
// open or runas, are launched through CreateProcessW, and everything else fails with no
// association. shell_start does the work and returns the ShellExecute code, above 32 for success,
// which both entry points wrap.
constexpr DWORD kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION

HINSTANCE result(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

bool ends_with_exe(const std::wstring& file) {
  // Needs more than four characters, so .exe alone is not a program.
  return file.size() > 4 && text::iequals(std::wstring_view(file).substr(file.size() - 4), L".exe");
}

// Starts the program; the ShellExecuteW result (above 32: started), the Win32 error in
// the last error otherwise. `process` receives the process handle when asked for.
INT_PTR shell_start(LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, HANDLE* process) {
  if (!file || !*file) return kq::win32::fail(ERROR_FILE_NOT_FOUND, INT_PTR{SE_ERR_FNF});
  std::wstring f = file;
  // runas is treated like open; the process starts the same way.
  bool opens = !verb || !*verb || text::iequals(verb, L"open") || text::iequals(verb, L"runas");
  if (!opens || !ends_with_exe(f)) return kq::win32::fail(kNoAssociation, INT_PTR{SE_ERR_NOASSOC});
  // The file is quoted so a path with spaces stays one argument; parameters follow unchanged.
  std::wstring line = L"\"" + f + L"\"";
  if (parameters && *parameters) line += L" " + std::wstring(parameters);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory && *directory ? directory : nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    // CreateProcessW errors map to the nearest SE_ERR code, SE_ERR_FNF for any other.
    INT_PTR code = e == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF
                   : e == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF
                   : e == ERROR_ACCESS_DENIED  ? SE_ERR_ACCESSDENIED
                   : e == ERROR_NOT_ENOUGH_MEMORY ? SE_ERR_OOM
                                                  : SE_ERR_FNF;
    return kq::win32::fail(e, code);
  }
  // The thread handle is always closed; the process handle goes to the caller only when asked for.
  CloseHandle(pi.hThread);
  if (process)
    *process = pi.hProcess;
  else
    CloseHandle(pi.hProcess);
  SetLastError(ERROR_SUCCESS);
  // Any value above 32 means success to callers.
  return 42;
}

}  // namespace

extern "C" {

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) {
  return result(shell_start(verb, file, parameters, directory, nullptr));
}

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) return kq::win32::fail(ERROR_INVALID_PARAMETER);
  info->hProcess = nullptr;
  // hProcess is cleared first and filled only with SEE_MASK_NOCLOSEPROCESS and a successful start.
  HANDLE* process = (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &info->hProcess : nullptr;
  INT_PTR code = shell_start(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory, process);
  info->hInstApp = result(code);
  return code > 32 ? TRUE : FALSE;
}

}  // extern "C"
