// FormatMessageW over two message tables of our own wording: the system's error texts and
// the texts of the stand-in's module (WinHTTP's errors).
#include <windows.h>
#include <winhttp.h>

#include <cstring>
#include <string>

#include "internal.h"
#include "system_exports.h"

namespace {

struct Message {
  DWORD id;
  const wchar_t* text;
};

const Message kSystem[] = {
    {ERROR_SUCCESS, L"The operation succeeded."},
    {ERROR_FILE_NOT_FOUND, L"The file was not found."},
    {ERROR_PATH_NOT_FOUND, L"The path was not found."},
    {ERROR_ACCESS_DENIED, L"Access was refused."},
    {ERROR_INVALID_HANDLE, L"The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, L"There is not enough memory to carry out the command."},
    {ERROR_INVALID_DATA, L"The data are not valid."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_INVALID_PARAMETER, L"A parameter is not valid."},
    {ERROR_INSUFFICIENT_BUFFER, L"The buffer given is too small for the data."},
    {WAIT_TIMEOUT, L"The wait timed out."},
    {ERROR_OPERATION_ABORTED, L"The operation was aborted by a thread's exit or at the application's request."},
    {ERROR_MR_MID_NOT_FOUND, L"No text was found for the message number."},
};

const Message kWinHttp[] = {
    {ERROR_WINHTTP_TIMEOUT, L"The operation did not complete in time."},
    {ERROR_WINHTTP_INVALID_URL, L"The URL is not valid."},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, L"The URL names a scheme other than http or https."},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, L"The server's name could not be resolved."},
    {ERROR_WINHTTP_INVALID_OPTION, L"The option is not known or not valid here."},
    {ERROR_WINHTTP_OPERATION_CANCELLED,
     L"The operation was canceled: its handle was closed before the operation completed."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, L"The handle is of the wrong type for this operation."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, L"The operation cannot be carried out in the handle's current state."},
    {ERROR_WINHTTP_CANNOT_CONNECT, L"No connection to the server could be made."},
    {ERROR_WINHTTP_CONNECTION_ERROR, L"The connection to the server was reset or ended."},
    {ERROR_WINHTTP_RESEND_REQUEST, L"The request has to be sent again."},
    {ERROR_WINHTTP_SECURE_INVALID_CA, L"The certificate authority is not valid or not the expected one."},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, L"The header asked for is not there."},
    {ERROR_WINHTTP_REDIRECT_FAILED,
     L"The redirection failed: the scheme changed, or there were more redirections than are followed."},
    {ERROR_WINHTTP_SECURE_FAILURE, L"The secure connection failed: the server's certificate was not accepted."},
};

template <size_t N>
const wchar_t* find(const Message (&table)[N], DWORD id) {
  for (const Message& m : table)
    if (m.id == id) return m.text;
  return nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  using kq::win32::fail;
  const bool fromModule = flags & FORMAT_MESSAGE_FROM_HMODULE;
  const bool fromSystem = flags & FORMAT_MESSAGE_FROM_SYSTEM;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) || (!fromModule && !fromSystem) || !buffer)
    return fail(ERROR_INVALID_PARAMETER, DWORD(0));
  const wchar_t* found = nullptr;
  if (fromModule) {
    // A null module is the process's executable, which has no table.
    if (source && source != kq::win32::stand_in_module()) return fail(ERROR_RESOURCE_LANG_NOT_FOUND, DWORD(0));
    if (source) found = find(kWinHttp, id);
  }
  if (!found && fromSystem) found = find(kSystem, id);
  if (!found) return fail(ERROR_MR_MID_NOT_FOUND, DWORD(0));
  const std::wstring text = std::wstring(found) + L"\r\n";
  const DWORD length = static_cast<DWORD>(text.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* block = static_cast<wchar_t*>(LocalAlloc(0, (length + 1) * sizeof(wchar_t)));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(0));
    std::memcpy(block, text.c_str(), (length + 1) * sizeof(wchar_t));
    *reinterpret_cast<LPWSTR*>(buffer) = block;
    return length;
  }
  if (size < length + 1) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  std::memcpy(buffer, text.c_str(), (length + 1) * sizeof(wchar_t));
  return length;
}

}  // extern "C"
