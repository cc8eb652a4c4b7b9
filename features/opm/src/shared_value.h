// Registry values that the maker's products share under HKLM (32-bit view): a JSON
// object kept as the REG_BINARY bytes of the Base64 text of its compact JSON.
#pragma once
#include <windows.h>
#include <json/value.h>

#include <string>

#include "log/log.h"

namespace tyk::opm {

struct shared_value {
  // The object; null when the key or the value is missing (or on a failure below).
  Json::Value object;
  // The value could not be read: its Windows error code.
  DWORD read_error = 0;
  // The value is no Base64 of a JSON object: the parser's messages, or why.
  std::string parse_errors;
};

shared_value read_shared_value(const std::wstring& key_path, const wchar_t* value_name);

// Writes the object, creating the key when missing. On failure logs at level 7 "Failed to
// write value to registry (path: '%s', value name: '%s') with error 0x%08x." under the
// caller's tag and throws tyk::exceptions::error with the code and "Failed to write value
// to registry.".
void write_shared_value(const tyk::log::logging_base& log, const std::wstring& key_path, const wchar_t* value_name,
                        const Json::Value& object);

}  // namespace tyk::opm
