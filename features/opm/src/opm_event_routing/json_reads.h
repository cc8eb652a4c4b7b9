// Reads of JSON numbers that check the type first, where the JSON library's own reads
// would throw (a negative number read as unsigned) or cut (a fraction).
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>

namespace tyk::opm::json_reads {

// An integer (or a real without fraction) in range.
inline bool unsigned_number(const Json::Value& value, uint64_t& out) {
  if (!value.isUInt64()) return false;
  out = value.asUInt64();
  return true;
}

inline bool unsigned_number(const Json::Value& value, uint32_t& out) {
  if (!value.isUInt()) return false;
  out = value.asUInt();
  return true;
}

inline bool signed_number(const Json::Value& value, int64_t& out) {
  if (!value.isInt64()) return false;
  out = value.asInt64();
  return true;
}

// The member when present.
inline const Json::Value* member(const Json::Value& object, const char* name) {
  return object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
}

}  // namespace tyk::opm::json_reads
