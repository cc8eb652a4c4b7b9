// JSON forms of the service's data values. The FromJson family throws
// tyk::exceptions::error with a fixed text naming what it expected; jsoncpp's own
// conversion errors pass through. A failure can leave the target partly filled.
#pragma once
#include <json/value.h>

#include <string>
#include <vector>

#include "serialization/serializable_data.h"

namespace tyk::serialization {

// A JSON string.
void FromJson(const Json::Value& json, std::string& text);
// null: no bytes; else an array of numbers 0..255.
void SeqContainerFromJson(const Json::Value& json, std::vector<unsigned char>& bytes);
// [number (32-bit signed), [texts] or null].
void FromJson(const Json::Value& json, pair_value& pair);

namespace detail {
// The FromJson of each value type, under one name.
inline void from_json(const Json::Value& json, std::string& text) { FromJson(json, text); }
inline void from_json(const Json::Value& json, std::vector<unsigned char>& bytes) { SeqContainerFromJson(json, bytes); }
inline void from_json(const Json::Value& json, pair_value& pair) { FromJson(json, pair); }
}  // namespace detail

Json::Value ToJson(const std::string& text);
Json::Value ToJson(const std::vector<unsigned char>& bytes);
Json::Value ToJson(const pair_value& pair);

}  // namespace tyk::serialization
