/*
 * Sends requests and raises events through the routers that routing_module hands out, converting
 * between typed values and data holders. The typed senders wrap their input in a holder, call
 * SendRequest, then clear their outputs and copy back only replies of the matching type.
 * SendBinaryRequest turns every failure into a typed exception. data_as_json is the shared reading
 * rule used by the JSON adapters.
 */
#include "event_routing/requests.h"

#include "event_routing/json_handlers.h"
#include "event_routing/routing_module.h"
#include "mi/module_description.h"
#include "serialization/data_holders.h"

namespace tyk::event_routing {

void RaiseEvent(const std::string& name, const data_holder& data, const routing_parameters& parameters) {
  // Without an event router the event is dropped without any error.
  if (std::shared_ptr<IEventRouting> router = GetEventRouting()) router->Raise(name, data, parameters, {});
}

void RaiseJsonEvent(const std::string& name, const Json::Value& value, const routing_parameters& parameters) {
  RaiseEvent(name, tyk::serialization::make_json_data_holder(value), parameters);
}

bool SendRequest(const std::string& name, const data_holder& input, mutable_data_holder& output,
                 mutable_data_holder& error, const routing_parameters& parameters) {
  if (send_request(name, input, output, error, parameters)) return true;
  // Passing false makes check_request_processed either throw request_was_not_processed or, with
  // the suppression key, return false.
  return check_request_processed(name, parameters, false, error);
}

bool SendJsonRequest(const std::string& name, const Json::Value& input, Json::Value& output, Json::Value& error,
                     const routing_parameters& parameters) {
  mutable_data_holder out, err;
  bool taken = SendRequest(name, tyk::serialization::make_json_data_holder(input), out, err, parameters);
  // Cleared after the send, so values from earlier calls never survive; if SendRequest throws,
  // output and error are left untouched.
  output = Json::Value();
  error = Json::Value();
  using tyk::serialization::json_data_t;
  // Only JSON reply holders are copied; a text reply leaves the value null.
  if (json_data_t* reply = tyk::serialization::data_of<json_data_t>(out.get())) output = *reply->Value();
  if (json_data_t* reply = tyk::serialization::data_of<json_data_t>(err.get())) error = *reply->Value();
  return taken;
}

bool SendStringRequest(const std::string& name, const std::string& input, std::string& output, std::string& error,
                       const routing_parameters& parameters) {
  mutable_data_holder out, err;
  bool taken = SendRequest(name, tyk::serialization::make_string_data_holder(std::string(input)), out, err, parameters);
  output.clear();
  error.clear();
  // One buffer serves both conversions; each result is copied into its string before the next
  // conversion reuses it.
  std::string buffer;
  if (out)
    if (const std::string* text = tyk::serialization::data_to_string(out, buffer)) output = *text;
  if (err)
    if (const std::string* text = tyk::serialization::data_to_string(err, buffer)) error = *text;
  return taken;
}

std::vector<unsigned char> SendBinaryRequest(const std::string& name, tyk::serialization::pair_value&& input,
                                             const routing_parameters& parameters) {
  using namespace tyk::serialization;
  // Both types are registered first so prepare_pair_output can create the pair holder and the
  // reply can be read as bytes.
  RegisterDataType<pair_data_t>();
  RegisterDataType<blob_data_t>();
  mutable_data_holder in;
  pair_value* value = prepare_pair_output(in);
  if (!value) throw data_type_not_registered("Request", name, parameters, tyk::serialization::detail::pair_type_name);
  *value = std::move(input);
  mutable_data_holder out, err;
  // The taken flag is ignored: an unprocessed request with the suppression key leaves out empty
  // and ends in no_output_data.
  SendRequest(name, in, out, err, parameters);
  // The error reply wins even when output is present too.
  if (err) throw request_error(name, parameters, err);
  if (!out) throw no_output_data("Request", name, parameters, blob_data_t::type_name);
  // Moving empties the vector inside the local reply holder, which is not used afterwards.
  if (std::vector<unsigned char>* bytes = data_to_bytes(out)) return std::move(*bytes);
  std::vector<unsigned char> bytes;
  // Fallback: a JSON payload that converts to blob bytes; otherwise its type name goes into the
  // exception.
  if (!json_to_data(out, bytes, blob_data_t::type_name))
    throw unexpected_data_type("Request", name, parameters, out->GetData()->TypeName(), blob_data_t::type_name);
  return bytes;
}

const Json::Value* data_as_json(const data_holder& holder, Json::Value& buffer, const routing_parameters& parameters) {
  if (!holder) {
    buffer = Json::Value();
    return &buffer;
  }
  // With "custom_as_json" the holder may be of any type; the conversion decides, writing into
  // buffer.
  if (parameters.count("custom_as_json")) return detail::json_data_of(holder, buffer) ? &buffer : nullptr;
  auto* json = tyk::serialization::data_of<tyk::serialization::json_data_t>(holder.get());
  if (!json) return nullptr;
  // A JSON holder whose State() is false reads as null rather than as its value.
  if (!json->State()) {
    buffer = Json::Value();
    return &buffer;
  }
  return json->Value();
}

registration_handle subscribe_event(const std::string& name, event_handler handler, const std::string& owner) {
  // A null context means no task queue.
  return detail::register_event(name, nullptr, std::move(handler), tyk::mi::current_module_description(owner));
}

std::shared_ptr<tyk::tasklib::task_queue_ifc> create_subscription_context() {
  std::shared_ptr<IEventRouting> router = GetEventRouting();
  return router ? router->CreateSubscriptionContext() : nullptr;
}

}  // namespace tyk::event_routing

namespace tyk::standalone {

std::pair<std::string, tyk::event_routing::routing_parameter_value> lookup_string_record(
    const tyk::event_routing::routing_parameters& parameters, const std::string& name) {
  auto found = parameters.find(name);
  // Not found gives a value-initialized pair.
  if (found == parameters.end()) return {};
  return *found;
}

}  // namespace tyk::standalone
