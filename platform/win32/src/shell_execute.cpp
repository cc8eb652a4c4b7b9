// ShellExecuteW: programs of the machine start through CreateProcessW; nothing else has an
// association here.
#include <windows.h>

#include <string>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;

namespace {

constexpr DWORD kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION

HINSTANCE result(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

bool ends_with_exe(const std::wstring& file) {
  return file.size() > 4 && text::iequals(std::wstring_view(file).substr(file.size() - 4), L".exe");
}

}  // namespace

extern "C" {

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) {
  if (!file || !*file) return kq::win32::fail(ERROR_FILE_NOT_FOUND, result(SE_ERR_FNF));
  std::wstring f = file;
  bool opens = !verb || !*verb || text::iequals(verb, L"open") || text::iequals(verb, L"runas");
  if (!opens || !ends_with_exe(f)) return kq::win32::fail(kNoAssociation, result(SE_ERR_NOASSOC));
  std::wstring line = L"\"" + f + L"\"";
  if (parameters && *parameters) line += L" " + std::wstring(parameters);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory && *directory ? directory : nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    INT_PTR code = e == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF
                   : e == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF
                   : e == ERROR_ACCESS_DENIED  ? SE_ERR_ACCESSDENIED
                   : e == ERROR_NOT_ENOUGH_MEMORY ? SE_ERR_OOM
                                                  : SE_ERR_FNF;
    return kq::win32::fail(e, result(code));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result(42);
}

}  // extern "C"
