// The serialization modules of tykserdes.dll: binary serialization (data objects and
// holders by type name) and JSON conversion (converters by type name, typed JSON).
//
// Typed JSON is a JSON object with exactly the two members "$type" (the type name) and
// "$value" (the type's own JSON form); any other JSON value is plain JSON.
#pragma once
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "tyk/sdk.h"
#include "tyk/serialization/data.h"
#include "tyk/tasklib/tasks_core.h"
#include "tyk/version_check.h"

namespace tyk::serialization {

using registration_handle = std::shared_ptr<tyk::tasklib::keep_registered>;
using data_factory = std::function<std::shared_ptr<IData>(const std::string& type_name)>;
using to_json_converter = std::function<Json::Value(const std::shared_ptr<const IDataHolder>&)>;
using from_json_converter = std::function<std::shared_ptr<IDataHolder>(const Json::Value&)>;

class IBinSerializationModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 2;
  // A factory for the type name, in force while the handle lives; the newest
  // registration of a name wins.
  virtual void RegisterDataFactory(registration_handle& registration, const std::string& type_name,
                                   data_factory factory) = 0;
  // A new holder of a new, empty data object of the type; empty for an unknown type.
  // "json", "string", "wstring" and "binary" are known without registration.
  virtual void CreateDataHolder(std::shared_ptr<IDataHolder>& holder, const std::string& type_name) = 0;
};

class IJsonConversionModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 3;
  // Converters of a type name, in force while the handle lives (newest wins).
  virtual void RegisterConverters(registration_handle& registration, const std::string& type_name,
                                  to_json_converter to_json, from_json_converter from_json) = 0;
  // Typed JSON of a registered type goes through its from-JSON converter; anything else
  // becomes a "json" holder with a copy of the value. `reserved` is null.
  virtual void ConvertJson(std::shared_ptr<IDataHolder>& holder, const Json::Value& json, void* reserved) = 0;
  // True when the value is typed JSON; then the type name and the inner value are set.
  virtual bool UnwrapTypedJson(const Json::Value& json, std::string& type_name, Json::Value& inner,
                               void* reserved) = 0;
  // The JSON form of any holder: a "json" holder's own value; a type with converters as
  // typed JSON; "string" and "wstring" as a JSON string, "binary" as an array of byte
  // numbers. False (and null) for an empty holder or a type it cannot show.
  virtual bool ToJson(const std::shared_ptr<const IDataHolder>& holder, Json::Value& json) = 0;
};

}  // namespace tyk::serialization

// Exports of tykserdes.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::serialization::IBinSerializationModule>
tyk_serialization_detail_bin_ser_CreateBinSerializationModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_serialization_detail_bin_ser_GetModuleLifetimeObject();
TYK_SDK_EXPORT std::shared_ptr<tyk::serialization::IJsonConversionModule>
tyk_serialization_detail_json_conv_CreateJsonConversionModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_serialization_detail_json_conv_GetModuleLifetimeObject();
