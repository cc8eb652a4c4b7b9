// "json": a Json::Value whose serialized form is its compact JSON text (UTF-8); no bytes
// decode to null. Bytes that are no JSON text fail to decode with the data error.
#pragma once
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "tyk/serialization/data.h"

namespace tyk::serialization {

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
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (bytes.empty()) {
      value = Json::Value();
      return;
    }
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    std::string errors;
    Json::Value parsed;
    if (!reader->parse(begin, begin + bytes.size(), &parsed, &errors))
      detail::throw_data_error("tyk::serialization::json_data_t::DeserializeValue: Invalid JSON text.");
    value = std::move(parsed);
  }
};

}  // namespace tyk::serialization
