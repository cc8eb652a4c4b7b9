// Creating holders and reading their values. Holders are made by the binary
// serialization module from a type name; values move to and from Json::Value through the
// JSON conversion module.
//
//   std::shared_ptr<IDataHolder> holder;
//   *tyk::serialization::make_json_data_holder(holder) = params;   // a "json" holder
//   std::string buffer;
//   if (const std::string* text = tyk::serialization::data_to_string(holder, buffer)) ...
#pragma once
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "serialization/json_conversions.h"
#include "serialization/serializable_data.h"
#include "serialization/serialization_modules.h"
#include "tyk/serialization/data.h"
#include "tyk/serialization/json_data.h"

namespace tyk::serialization {

// A new holder of the type in `holder` and a pointer to its writable value (the object
// then holds a valid value only); null when the module gives no holder of that class.
Json::Value* make_json_data_holder(std::shared_ptr<IDataHolder>& holder);
std::string* prepare_string_output(std::shared_ptr<IDataHolder>& holder);
std::vector<unsigned char>* prepare_blob_output(std::shared_ptr<IDataHolder>& holder);
pair_value* prepare_pair_output(std::shared_ptr<IDataHolder>& holder);

// A new holder with the value moved in; tyk::exceptions::error when the module gives no
// holder of the type.
std::shared_ptr<IDataHolder> make_string_data_holder(std::string&& text);
std::shared_ptr<IDataHolder> make_blob_data_holder(std::vector<unsigned char>&& bytes);
std::shared_ptr<IDataHolder> make_wstring_data_holder(std::wstring&& text);
std::shared_ptr<IDataHolder> make_json_data_holder(const Json::Value& value);
std::shared_ptr<IDataHolder> make_json_data_holder(Json::Value&& value);

// The value when the holder's data object is of the class, else null. A "wstring"
// holder's text comes back in `buffer`, converted to UTF-8.
std::vector<unsigned char>* data_to_bytes(const std::shared_ptr<const IDataHolder>& holder);
const std::string* data_to_string(const std::shared_ptr<const IDataHolder>& holder, std::string& buffer);
pair_value* data_to_pair(const std::shared_ptr<const IDataHolder>& holder);

// The JSON conversion module's holder for the value (typed JSON of a registered type
// becomes that type's holder), also stored in `out`.
std::shared_ptr<IDataHolder> convert_json(std::shared_ptr<IDataHolder>& out, const Json::Value& json);

// Registers the data class with both modules, once per process: "string", "binary" and
// the pair.
template <class D>
void RegisterDataType();

// A "json" holder's value into `out` with FromJson: the value itself, or the inner value
// of typed JSON whose type name is `expected_type`. False for an empty holder, another
// class or another type name; FromJson's errors pass.
template <class T>
bool json_to_data(const std::shared_ptr<const IDataHolder>& holder, T& out, std::string expected_type) {
  auto* json = data_of<json_data_t>(holder.get());
  if (!json) return false;
  const Json::Value& value = *json->Value();
  std::string type_name;
  Json::Value inner;
  if (detail::json_conversion_module()->UnwrapTypedJson(value, type_name, inner, nullptr)) {
    if (type_name != expected_type) return false;
    detail::from_json(inner, out);
    return true;
  }
  detail::from_json(value, out);
  return true;
}

}  // namespace tyk::serialization

namespace tyk::event_routing::detail {

// True, with the value, when the holder holds JSON that the JSON conversion module keeps
// as JSON (typed JSON of a registered type is no plain JSON); false otherwise.
bool json_data_of(const std::shared_ptr<const tyk::serialization::IDataHolder>& holder, Json::Value& out);

}  // namespace tyk::event_routing::detail
