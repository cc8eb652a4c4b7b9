/*
 * Builds data holders through the binary serialization module, reads their values back, and
 * registers data classes with both serialization modules. Every holder starts in prepare, which
 * asks the module for a holder by type name and takes the writable value of its data object. The
 * prepare_*_output functions and the make_json_data_holder overload that takes only a holder
 * return that pointer. make_holder also fills the value and throws when no slot comes back.
 * Readers use data_of to pick out one data class and give null for any other.
 */
#include "serialization/data_holders.h"

#include <atomic>

#include "exceptions/exceptions.h"
#include "lifetime/lifetime_object.h"
#include "tasklib/registrations.h"
#include "utils/string_conv.h"

namespace tyk::serialization {

namespace {

// A new holder of the type and its writable value, marked as the only valid form.
template <class D>
typename D::value_type* prepare(std::shared_ptr<IDataHolder>& holder, const std::string& type_name) {
  // The module fills `holder` by type name, and the result is then checked by class. A holder of
  // another class, or none, ends as a null return rather than an error here.
  detail::bin_serialization_module()->CreateDataHolder(holder, type_name);
  D* data = data_of<D>(holder.get());
  return data ? data->PrepareValue() : nullptr;
}

// Ends the data-type registrations before the binary serialization module's holder.
tyk::tasklib::registrations& type_registrations() {
  // Built on first call; its content is created and destroyed at the data_type_registrations step
  // of the lifetime order, not at static destruction.
  static tyk::lifetime::lifetime_object<tyk::tasklib::registrations> list;
  return *list.get([] { return new tyk::tasklib::registrations; },
                   [](tyk::tasklib::registrations* registrations) { delete registrations; },
                   tyk::lifetime::order::data_type_registrations);
}

}  // namespace

Json::Value* make_json_data_holder(std::shared_ptr<IDataHolder>& holder) {
  return prepare<json_data_t>(holder, json_data_t::type_name);
}

std::string* prepare_string_output(std::shared_ptr<IDataHolder>& holder) {
  return prepare<string_data_t>(holder, string_data_t::type_name);
}

std::vector<unsigned char>* prepare_blob_output(std::shared_ptr<IDataHolder>& holder) {
  return prepare<blob_data_t>(holder, blob_data_t::type_name);
}

pair_value* prepare_pair_output(std::shared_ptr<IDataHolder>& holder) {
  return prepare<pair_data_t>(holder, detail::pair_type_name);
}

namespace {

// A new holder of the class with the value put in; an error when the module gives none.
template <class D, class V>
std::shared_ptr<IDataHolder> make_holder(V&& value) {
  std::shared_ptr<IDataHolder> holder;
  typename D::value_type* slot = prepare<D>(holder, D::type_name);
  // A null slot means the module made no holder of class D under this name, so the caller gets an
  // exception naming the type instead of a holder it cannot fill.
  if (!slot)
    throw tyk::exceptions::error(
        (std::string("tyk::serialization: '") + D::type_name + "' data type is not available.").c_str());
  *slot = std::forward<V>(value);
  return holder;
}

}  // namespace

std::shared_ptr<IDataHolder> make_string_data_holder(std::string&& text) {
  return make_holder<string_data_t>(std::move(text));
}

std::shared_ptr<IDataHolder> make_blob_data_holder(std::vector<unsigned char>&& bytes) {
  return make_holder<blob_data_t>(std::move(bytes));
}

std::shared_ptr<IDataHolder> make_wstring_data_holder(std::wstring&& text) {
  return make_holder<wstring_data_t>(std::move(text));
}

std::shared_ptr<IDataHolder> make_json_data_holder(const Json::Value& value) { return make_holder<json_data_t>(value); }

std::shared_ptr<IDataHolder> make_json_data_holder(Json::Value&& value) {
  return make_holder<json_data_t>(std::move(value));
}

std::vector<unsigned char>* data_to_bytes(const std::shared_ptr<const IDataHolder>& holder) {
  blob_data_t* data = data_of<blob_data_t>(holder.get());
  return data ? data->Value() : nullptr;
}

const std::string* data_to_string(const std::shared_ptr<const IDataHolder>& holder, std::string& buffer) {
  if (string_data_t* text = data_of<string_data_t>(holder.get())) return text->Value();
  if (wstring_data_t* wide = data_of<wstring_data_t>(holder.get())) {
    const std::wstring& value = *wide->Value();
    // The wide text is converted into the caller's buffer, with its length given in wide
    // characters. The returned pointer stays valid only while that buffer lives and is not
    // reassigned.
    buffer = to_narrow(value.c_str(), static_cast<int>(value.size()), 65001);
    return &buffer;
  }
  return nullptr;
}

pair_value* data_to_pair(const std::shared_ptr<const IDataHolder>& holder) {
  pair_data_t* data = data_of<pair_data_t>(holder.get());
  return data ? data->Value() : nullptr;
}

// No type hint is passed, so the module picks the holder from the JSON itself. `out` can come back
// empty, as it does for typed JSON with a null value.
std::shared_ptr<IDataHolder> convert_json(std::shared_ptr<IDataHolder>& out, const Json::Value& json) {
  detail::json_conversion_module()->ConvertJson(out, json, nullptr);
  return out;
}

template <class D>
void RegisterDataType() {
  // One flag per instantiated class, set only after a full registration. The release store pairs
  // with this acquire load, so a caller that sees true also sees the handles already in the list.
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return;
  // The name comes from a default-constructed object, so the factory, the converters and the
  // holders made by the from-JSON converter all use what TypeName reports. For pair_data_t that is
  // detail::pair_type_name.
  const std::string type_name = D().TypeName();
  registration_handle factory;
  detail::bin_serialization_module()->RegisterDataFactory(
      factory, type_name, [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<D>(); });
  registration_handle converters;
  detail::json_conversion_module()->RegisterConverters(
      converters, type_name,
      [](const std::shared_ptr<const IDataHolder>& holder) -> Json::Value {
        D* data = data_of<D>(holder.get());
        // A holder of another class, or a data object whose State is false, shows as JSON null
        // instead of throwing.
        if (!data || !data->State()) return Json::Value();
        return ToJson(*data->Value());
      },
      [type_name](const Json::Value& json) -> std::shared_ptr<IDataHolder> {
        // Typed JSON with a null value makes no holder; the test's last case checks that
        // convert_json then leaves `out` empty.
        if (json.isNull()) return {};
        std::shared_ptr<IDataHolder> holder;
        typename D::value_type* value = prepare<D>(holder, type_name);
        if (!value) return {};
        detail::from_json(json, *value);
        return holder;
      });
  // The handles reach the list only after both module calls returned. If either throws, the flag
  // stays false and a later call registers again.
  tyk::tasklib::registrations& list = type_registrations();
  list.add(factory);
  list.add(converters);
  registered.store(true, std::memory_order_release);
}

template void RegisterDataType<string_data_t>();
template void RegisterDataType<blob_data_t>();
template void RegisterDataType<pair_data_t>();

}  // namespace tyk::serialization

namespace tyk::event_routing::detail {

bool json_data_of(const std::shared_ptr<const tyk::serialization::IDataHolder>& holder, Json::Value& out) {
  using namespace tyk::serialization;
  json_data_t* json = data_of<json_data_t>(holder.get());
  if (!json) return false;
  std::shared_ptr<IDataHolder> converted;
  // Typed JSON of a registered type becomes that type's holder here and fails the next check, so
  // only JSON that stays JSON reaches `out`.
  convert_json(converted, *json->Value());
  json_data_t* plain = data_of<json_data_t>(converted.get());
  if (!plain) return false;
  out = *plain->Value();
  return true;
}

}  // namespace tyk::event_routing::detail
