/*
 * Returns the caller's text, or else names the file of the module holding this function, found
 * from the function's own address.
 */
#include "mi/module_description.h"

#include <windows.h>

#include "utils/string_conv.h"

namespace tyk::mi {

std::string current_module_description(const std::string& given) {
  if (!given.empty()) return given;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&current_module_description), &self);
  wchar_t name[261] = {};
  DWORD length = GetModuleFileNameW(self, name, 261);
  // When the name fills the 261-character buffer the call returns 261, so only 260 characters are
  // converted and the count stays inside the buffer.
  if (length >= 261) length = 260;
  return "Module: " + to_narrow(name, static_cast<int>(length), 65001);
}

}  // namespace tyk::mi
