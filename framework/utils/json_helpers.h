// Compact JSON text and the JSON error object.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>

namespace tyk::json {

// UTF-8 text without line breaks or indentation.
std::string to_compact_string(const Json::Value& value);
// Code 0: null. Otherwise {"code": code} and, when a description is given, "description".
void make_error_object(Json::Value& out, uint32_t code, const char* description);

}  // namespace tyk::json
