/*
 * Turns JSON into one compact line through the framework writer, and cuts wide text into fields at
 * a separator.
 */
#include "text_helpers.h"

#include <json/value.h>

#include "utils/json_helpers.h"

std::string JsonToCompactString(const Json::Value& value) { return tyk::json::to_compact_string(value); }

std::vector<std::wstring> SplitFields(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> fields;
  std::wstring field;
  for (wchar_t c : text) {
    if (c == separator) {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // A trailing separator adds no empty field.
  if (!field.empty()) fields.push_back(field);
  return fields;
}
