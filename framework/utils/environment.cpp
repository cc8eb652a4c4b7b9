/*
 * Reads one environment variable into a fixed buffer and trims the buffer to the reported length.
 */
#include "utils/environment.h"

#include <windows.h>

#include "exceptions/exceptions.h"

namespace tyk::environment {

std::wstring get_variable(const std::wstring& name) {
  constexpr DWORD kChars = 32768;
  std::wstring value(kChars, L'\0');
  DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), kChars);
  // A result above kChars is the size that would have been needed, so that case is treated as a
  // failure too.
  if (n == 0 || n > kChars)
    throw tyk::exceptions::error(GetLastError(), L"Unable to retrieve environment variable '%ls'!", name.c_str());
  // The trim keeps n characters, which excludes the terminating NUL.
  value.resize(n);
  return value;
}

}  // namespace tyk::environment
