// The serialization modules of tykserdes.dll. Both modules, their lifetime objects and
// their tables live until the process ends (the library stays mapped once loaded, since
// holders it made outlive any unloading).
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kq/machine/text.h"
#include "tyk/sdk/pinned.h"
#include "tyk/sdk/registration.h"
#include "tyk/serialization/json_data.h"
#include "tyk/serialization/modules.h"

namespace serdes {

namespace {

using namespace tyk::serialization;

using tyk::sdk::keep;

// Hands out the data as a raw pointer; it stays valid only while this holder keeps its shared
// owner.
class holder final : public tyk::sdk::implements<holder, IDataHolder> {
 public:
  explicit holder(std::shared_ptr<IData> data) : data_(std::move(data)) {}
  IData* GetData() const override { return data_.get(); }

 private:
  std::shared_ptr<IData> data_;
};

// Entries by type name, newest last; each registration removes its own entry.
template <class Entry>
class registry {
 public:
  // Ids only grow, so two registrations of one name stay apart: each handle removes just its own
  // entry, and when the newest goes, the one before it is found again.
  registration_handle add(const std::string& type_name, Entry entry) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> hold(lock_);
      id = ++last_id_;
      entries_[type_name].push_back({id, std::move(entry)});
    }
    // The handle captures this registry by pointer, so the registry must outlive every handle it
    // gave out.
    return tyk::sdk::make_registration([this, type_name, id] { remove(type_name, id); });
  }
  // The newest entry of the name, copied out (false when none).
  bool find(const std::string& type_name, Entry& entry) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(type_name);
    if (found == entries_.end() || found->second.empty()) return false;
    // Copied under the lock, so the caller then runs the factory or converter without holding it,
    // and a removal meanwhile cannot free what it runs.
    entry = found->second.back().second;
    return true;
  }

 private:
  void remove(const std::string& type_name, uint64_t id) {
    Entry dropped;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(type_name);
    if (found == entries_.end()) return;
    auto& list = found->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first != id) continue;
      dropped = std::move(it->second);  // destroyed after the lock is left
      list.erase(it);
      break;
    }
    // A name whose last entry went leaves the map, so names registered and dropped over time do
    // not pile up.
    if (list.empty()) entries_.erase(found);
  }

  mutable std::mutex lock_;
  uint64_t last_id_ = 0;
  std::map<std::string, std::vector<std::pair<uint64_t, Entry>>> entries_;
};

// The fallback for the four built-in types; any other name gives null.
std::shared_ptr<IData> builtin_data(const std::string& type_name) {
  if (type_name == json_data_t::type_name) return std::make_shared<json_data_t>();
  if (type_name == string_data_t::type_name) return std::make_shared<string_data_t>();
  if (type_name == wstring_data_t::type_name) return std::make_shared<wstring_data_t>();
  if (type_name == blob_data_t::type_name) return std::make_shared<blob_data_t>();
  return {};
}

class bin_serialization_module final
    : public tyk::sdk::implements_module<bin_serialization_module, IBinSerializationModule> {
 public:
  void RegisterDataFactory(registration_handle& handle, const std::string& type_name, data_factory factory) override {
    handle = factories_.add(type_name, std::move(factory));
  }

  // A registered factory wins; when there is none, or it returns null, the built-in type is tried;
  // `out` stays empty when neither gives data, e.g. for an unknown name with no factory.
  void CreateDataHolder(std::shared_ptr<IDataHolder>& out, const std::string& type_name) override {
    out.reset();
    std::shared_ptr<IData> data;
    data_factory factory;
    if (factories_.find(type_name, factory) && factory) data = factory(type_name);
    if (!data) data = builtin_data(type_name);
    if (data) out = std::make_shared<holder>(std::move(data));
  }

 private:
  registry<data_factory> factories_;
};

struct converters {
  to_json_converter to_json;
  from_json_converter from_json;
};

// Members of the typed wrapper that to_json writes and ConvertJson unwraps: {"$type": name,
// "$value": inner}.
constexpr char kTypeMember[] = "$type";
constexpr char kValueMember[] = "$value";

class json_conversion_module final
    : public tyk::sdk::implements_module<json_conversion_module, IJsonConversionModule> {
 public:
  void RegisterConverters(registration_handle& handle, const std::string& type_name, to_json_converter to_json,
                          from_json_converter from_json) override {
    handle = converters_.add(type_name, converters{std::move(to_json), std::move(from_json)});
  }

  // A wrapper whose type has a from_json converter yields that converter's holder, which may be
  // null; anything else, a wrapper of an unregistered type included, is kept whole as JSON data.
  void ConvertJson(std::shared_ptr<IDataHolder>& out, const Json::Value& json, void*) override {
    out.reset();
    std::string type_name;
    Json::Value inner;
    converters found;
    if (UnwrapTypedJson(json, type_name, inner, nullptr) && converters_.find(type_name, found) && found.from_json) {
      out = found.from_json(inner);
      return;
    }
    auto data = std::make_shared<json_data_t>();
    data->SetValue(json);
    out = std::make_shared<holder>(std::move(data));
  }

  bool UnwrapTypedJson(const Json::Value& json, std::string& type_name, Json::Value& inner, void*) override {
    // Exactly two members, "$value" among them, and a string "$type"; a missing "$type" reads as
    // null and fails the string check. {"$type":"point","$value":{"x":1}} gives "point" and
    // {"x":1}.
    if (!json.isObject() || json.size() != 2 || !json.isMember(kValueMember)) return false;
    const Json::Value& type = json[kTypeMember];
    if (!type.isString()) return false;
    type_name = type.asString();
    inner = json[kValueMember];
    return true;
  }

  // `json` is reset first, so a false return always leaves it null.
  bool ToJson(const std::shared_ptr<const IDataHolder>& holder, Json::Value& json) override {
    json = Json::Value();
    if (!holder) return false;
    try {
      return to_json(holder, json);
    } catch (const std::exception&) {
      // No value, or bytes that do not decode: nothing to show.
      json = Json::Value();
      return false;
    }
  }

 private:
  // The built-in types are matched first, so a converter registered under one of their names is
  // never used here.
  bool to_json(const std::shared_ptr<const IDataHolder>& holder, Json::Value& json) {
    IData* data = holder->GetData();
    if (auto* j = dynamic_cast<json_data_t*>(data)) {
      json = *j->Value();
      return true;
    }
    if (auto* s = dynamic_cast<string_data_t*>(data)) {
      json = *s->Value();
      return true;
    }
    if (auto* w = dynamic_cast<wstring_data_t*>(data)) {
      // Wide strings are stored in JSON as UTF-8.
      json = kq::text::to_utf8(*w->Value());
      return true;
    }
    if (auto* b = dynamic_cast<blob_data_t*>(data)) {
      // A blob becomes an array of byte values: bytes 0x01 0xFF give [1, 255].
      json = Json::Value(Json::arrayValue);
      for (unsigned char byte : *b->Value()) json.append(Json::UInt(byte));
      return true;
    }
    converters found;
    // Other types need a to_json converter and come out in the typed wrapper, which ConvertJson
    // turns back through the matching from_json.
    std::string type_name = data->TypeName();
    if (!converters_.find(type_name, found) || !found.to_json) return false;
    json = Json::Value(Json::objectValue);
    json[kTypeMember] = type_name;
    json[kValueMember] = found.to_json(holder);
    return true;
  }

  registry<converters> converters_;
};

const std::shared_ptr<tyk::sdk::library_lifetime>& bin_lifetime() {
  // Made on first call; function-local static initialization makes that single object the one
  // every later caller gets.
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

const std::shared_ptr<tyk::sdk::library_lifetime>& json_lifetime() {
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

}  // namespace

}  // namespace serdes

// Each module it creates is tied to the bin lifetime object, the same one the lifetime export
// below hands out.
std::shared_ptr<tyk::serialization::IBinSerializationModule>
tyk_serialization_detail_bin_ser_CreateBinSerializationModule() {
  return tyk::sdk::pinned_module<serdes::bin_serialization_module>(serdes::bin_lifetime());
}

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_serialization_detail_bin_ser_GetModuleLifetimeObject() {
  return serdes::bin_lifetime();
}

std::shared_ptr<tyk::serialization::IJsonConversionModule>
tyk_serialization_detail_json_conv_CreateJsonConversionModule() {
  // As for the bin module, but with the JSON module's own lifetime object.
  return tyk::sdk::pinned_module<serdes::json_conversion_module>(serdes::json_lifetime());
}

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_serialization_detail_json_conv_GetModuleLifetimeObject() {
  return serdes::json_lifetime();
}
