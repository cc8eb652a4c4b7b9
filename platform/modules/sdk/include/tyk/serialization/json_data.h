// "json": a Json::Value whose serialized form is its compact JSON text (UTF-8); no bytes
// decode to null. Bytes that are no JSON text fail to decode with the data error, and so
// does a text beyond the bounds below: bytes come from other processes, and a tree is
// many times the size of its text (a number of two bytes takes some hundred).
#pragma once
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "tyk/serialization/data.h"

namespace tyk::serialization {

// The longest JSON text decoded, and the deepest nesting (jsoncpp's stack limit).
inline constexpr size_t max_json_text = 256 * 1024;
inline constexpr int max_json_depth = 64;

namespace detail {
template <>
inline std::string data_class_name<Json::Value>() {
  return "tyk::serialization::ConcreteData<class Json::Value>";
}
}  // namespace detail

class json_data_t final : public ConcreteData<Json::Value> {
 public:
  static constexpr const char* type_name = "json";
  std::string TypeName() const override { return type_name; }
  void SerializeValue(const Json::Value& value, std::vector<unsigned char>& bytes) override {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    bytes.assign(text.begin(), text.end());
  }
  void DeserializeValue(const std::vector<unsigned char>& bytes, Json::Value& value) override {
    if (bytes.empty()) {
      value = Json::Value();
      return;
    }
    if (bytes.size() > max_json_text)
      detail::throw_data_error("tyk::serialization::json_data_t::DeserializeValue: JSON text longer than " +
                               std::to_string(max_json_text) + " bytes.");
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = max_json_depth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    std::string errors;
    Json::Value parsed;
    bool parsed_ok = false;
    try {
      parsed_ok = reader->parse(begin, begin + bytes.size(), &parsed, &errors);
    } catch (const std::exception&) {
      // The stack limit is reported by an exception.
      detail::throw_data_error("tyk::serialization::json_data_t::DeserializeValue: JSON text nested deeper than " +
                               std::to_string(max_json_depth) + " levels.");
    }
    if (!parsed_ok) detail::throw_data_error("tyk::serialization::json_data_t::DeserializeValue: Invalid JSON text.");
    value = std::move(parsed);
  }
};

}  // namespace tyk::serialization
