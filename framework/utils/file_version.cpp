/*
 * Reads the fixed version block from a module's version resource. The steps are: size the block,
 * load it, find the root "\\" value, and check its length and signature. Any step's error is
 * rethrown nested inside one error that names the path.
 */
#include <exception>

#include "exceptions/exceptions.h"
#include "utils/files.h"

using tyk::exceptions::error;

tyk::files::file_version get_version(const std::wstring& path) {
  try {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (!size) throw error(GetLastError(), "GetFileVersionInfoSizeW");
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) throw error(GetLastError(), "GetFileVersionInfoW");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length))
      throw error(GetLastError(), "VerQueryValueW");
    // The length is checked before the signature is read, so a short block is never read past its
    // end.
    if (length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
      throw error(GetLastError(), "VerQueryValueW signature is invalid");
    // For example, an MS word of 0x00010002 and an LS word of 0x00030004 give 1.2.3.4.
    return {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
            LOWORD(fixed->dwFileVersionLS)};
  } catch (const error&) {
    // The outer error carries code -1 and the path. The step's own code and message survive only
    // as the nested exception.
    std::throw_with_nested(error(static_cast<unsigned>(-1), L"get_version: '%ls'", path.c_str()));
  }
}
