/*
 * Converts the service's value types to and from Json::Value, throwing tyk::exceptions::error with
 * a fixed text when the JSON has the wrong shape. The pair's text list goes through
 * list_from_json, which applies the string conversion to each element, while bytes take a number
 * check and a 0..255 range check per element.
 */
#include "serialization/json_conversions.h"

#include <cstdint>
#include <limits>

#include "exceptions/exceptions.h"

namespace tyk::serialization {

namespace {

bool is_number(const Json::Value& json) {
  return json.type() == Json::intValue || json.type() == Json::uintValue || json.type() == Json::realValue;
}

[[noreturn]] void fail(const char* text) { throw tyk::exceptions::error(text); }

void list_from_json(const Json::Value& json, std::vector<std::string>& list) {
  // null is accepted as an empty list, so [1, null] reads as {1, {}}.
  if (json.isNull()) {
    list.clear();
    return;
  }
  if (!json.isArray()) fail("tyk::serialization::SeqContainerFromJson: Array value expected.");
  // The list is sized first and filled in place; a bad element throws with the earlier ones
  // already written.
  list.resize(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) FromJson(json[i], list[i]);
}

}  // namespace

void FromJson(const Json::Value& json, std::string& text) {
  if (!json.isString()) fail("tyk::serialization::FromJson: String value expected.");
  text = json.asString();
}

void SeqContainerFromJson(const Json::Value& json, std::vector<unsigned char>& bytes) {
  if (json.isNull()) {
    bytes.clear();
    return;
  }
  if (!json.isArray()) fail("tyk::serialization::SeqContainerFromJson: Array value expected.");
  bytes.resize(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
    const Json::Value& element = json[i];
    if (!is_number(element)) fail("tyk::serialization::FromJson: Numeric value expected.");
    // asUInt64 itself throws on a negative number, with jsoncpp's text rather than this file's.
    // Values above 255, e.g. 256, are refused here.
    Json::UInt64 number = element.asUInt64();
    if (number > 255) fail("tyk::serialization::FromJson: Numeric value overflow.");
    bytes[i] = static_cast<unsigned char>(number);
  }
}

void FromJson(const Json::Value& json, pair_value& pair) {
  if (!json.isArray()) fail("tyk::serialization::FromJson: Array value expected.");
  if (json.size() != 2) fail("tyk::serialization::FromJson: Array size should be exactly 2.");
  const Json::Value& number = json[0];
  if (!is_number(number)) fail("tyk::serialization::FromJson: Numeric value expected.");
  Json::Int64 value = number.asInt64();
  // Checked in 64 bits before narrowing: 2147483647 passes, while 2147483648 and -2147483649 fail.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    fail("tyk::serialization::FromJson: Numeric value overflow.");
  pair.first = static_cast<int>(value);
  list_from_json(json[1], pair.second);
}

Json::Value ToJson(const std::string& text) { return Json::Value(text); }

Json::Value ToJson(const std::vector<unsigned char>& bytes) {
  Json::Value json(Json::arrayValue);
  // Json::UInt makes each element an unsigned JSON number.
  for (unsigned char byte : bytes) json.append(Json::UInt(byte));
  return json;
}

Json::Value ToJson(const pair_value& pair) {
  Json::Value texts(Json::arrayValue);
  for (const std::string& text : pair.second) texts.append(text);
  Json::Value json(Json::arrayValue);
  json.append(Json::Int(pair.first));
  json.append(texts);
  return json;
}

}  // namespace tyk::serialization
