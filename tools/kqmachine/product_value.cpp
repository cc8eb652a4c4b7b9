#include <windows.h>

#include "commands.h"

namespace kqmachine {

std::wstring product_value(const wchar_t* name) {
  wchar_t buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Kilnquest", name,
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buffer, &size) != ERROR_SUCCESS)
    return {};
  return buffer;
}

}  // namespace kqmachine
