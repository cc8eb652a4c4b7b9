// Compact JSON text, the reading of JSON text and the JSON error object.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>

namespace tyk::json {

// UTF-8 text without line breaks or indentation.
std::string to_compact_string(const Json::Value& value);
// Reads UTF-8 JSON text with the reader's default settings (comments allowed and kept,
// text behind the value ignored, at most 1000 levels of nesting). False, with the
// reader's explanation in `errors` when given, for text that is no JSON or nests deeper:
// nothing is thrown.
bool parse_text(const char* first, const char* last, Json::Value& value, std::string* errors = nullptr);
// Code 0: null. Otherwise {"code": code} and, when a description is given, "description".
void set_error(Json::Value& out, uint32_t code, const char* description);

}  // namespace tyk::json
