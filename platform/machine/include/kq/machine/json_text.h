// JSON as the machine stores it in its tables: compact text, read back leniently.
#pragma once
#include <json/value.h>

#include <string>

namespace kq::machine {

// One line, no indentation.
std::string json_text(const Json::Value& value);
// The value of a text; null when the text is no JSON.
Json::Value parse_json_text(const std::string& text);

}  // namespace kq::machine
