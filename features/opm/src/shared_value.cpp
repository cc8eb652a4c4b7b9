/*
 * Reads and writes one JSON object kept in an HKEY_LOCAL_MACHINE registry value. Writing
 * serializes compact JSON, Base64-encodes it and stores the text's bytes. Reading undoes those
 * steps and reports the step where it stopped through the fields of shared_value instead of
 * throwing. Nothing stored leaves every field empty, a read failure sets read_error, and unusable
 * content sets parse_errors.
 */
#include "shared_value.h"

#include <json/value.h>
#include <winreg.h>

#include <vector>

#include "exceptions/exceptions.h"
#include "utils/base64.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

namespace tyk::opm {

namespace {

// Every access uses the 32-bit registry view, so 32-bit and 64-bit processes see the same value.
constexpr REGSAM kView = KEY_WOW64_32KEY;

}  // namespace

shared_value read_shared_value(const std::wstring& key_path, const wchar_t* value_name) {
  shared_value value;
  // Only a missing key or value means "nothing stored": a key that cannot be read is a
  // failure, not an empty value that the next write would put over everyone's data.
  if (!tyk::registry::exists(HKEY_LOCAL_MACHINE, key_path.c_str(), value_name, kView) && !GetLastError()) return value;
  std::vector<BYTE> data;
  if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, key_path.c_str(), value_name, data, nullptr, kView)) {
    // object stays null; read_error holds the code that query_value left.
    value.read_error = GetLastError();
    return value;
  }
  // The range is parsed by its bounds, so the decoded bytes need no terminating zero.
  std::vector<uint8_t> bytes = tyk::base64::decode(reinterpret_cast<const char*>(data.data()), data.size());
  const char* text = reinterpret_cast<const char*>(bytes.data());
  Json::Value object;
  if (!tyk::json::parse_text(text, text + bytes.size(), object, &value.parse_errors)) {
    // The fallback text is used when the parser failed without giving any message.
    if (value.parse_errors.empty()) value.parse_errors = "the value is no JSON text";
    return value;
  }
  // Valid JSON that is not an object, such as an array or the number 5, still leaves object null,
  // so callers never get a non-object.
  if (!object.isObject()) {
    value.parse_errors = "the value is no JSON object";
    return value;
  }
  value.object = std::move(object);
  return value;
}

void write_shared_value(const tyk::log::logging_base& log, const std::wstring& key_path, const wchar_t* value_name,
                        const Json::Value& object) {
  std::string text = tyk::json::to_compact_string(object);
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  std::string encoded = tyk::base64::encode(first, first + text.size());
  // The Base64 characters are stored as raw binary by their length, with no terminating zero.
  if (!tyk::registry::set_value(HKEY_LOCAL_MACHINE, key_path.c_str(), value_name, encoded.data(),
                                static_cast<DWORD>(encoded.size()), REG_BINARY, kView)) {
    // The error is taken before logging, which could change the thread's last error.
    DWORD error = GetLastError();
    log.logger()->log_w(7, &log.tag(),
                        L"Failed to write value to registry (path: '%s', value name: '%s') with error 0x%08x.",
                        key_path.c_str(), value_name, error);
    throw tyk::exceptions::error(error, "Failed to write value to registry.");
  }
}

}  // namespace tyk::opm
