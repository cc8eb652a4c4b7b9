/*
 * Wraps typed handler bodies (text, JSON, bytes) into the router's uniform request and event
 * handler signatures, and registers the results with the default routers. A request adapter first
 * converts the input holder and answers false when that fails, so the request stays with other
 * handlers. Otherwise it runs the body, resets output and error, and fills each only from a
 * non-empty result. Event adapters call their body only when the payload converts.
 * register_request and register_event return the handle, which JsonHandlers keeps through add.
 */
#include "event_routing/json_handlers.h"

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "mi/module_description.h"
#include "serialization/data_holders.h"

namespace tyk::event_routing {

namespace detail {

namespace ser = tyk::serialization;

request_handler string_request_adapter(string_request_body body) {
  return [body = std::move(body)](const std::string&, const data_holder& input, mutable_data_holder& output,
                                  mutable_data_holder& error, const routing_parameters&) {
    std::string buffer;
    // Unlike the binary adapter, a missing input holder answers false here, just as a holder that
    // does not convert to text does.
    const std::string* text = input ? ser::data_to_string(input, buffer) : nullptr;
    if (!text) return false;
    std::string out, err;
    // Nothing here catches what the body throws, so it leaves the handler.
    body(*text, out, err);
    // Resetting first drops whatever the caller's holders held, so a reply carries only this
    // body's results; an empty string means no holder at all.
    output.reset();
    error.reset();
    if (!out.empty()) output = ser::make_string_data_holder(std::move(out));
    if (!err.empty()) error = ser::make_string_data_holder(std::move(err));
    return true;
  };
}

request_handler json_request_adapter(json_request_body body) {
  return [body = std::move(body)](const std::string&, const data_holder& input, mutable_data_holder& output,
                                  mutable_data_holder& error, const routing_parameters& parameters) {
    Json::Value buffer;
    // data_as_json turns a missing holder into null, so this adapter accepts a request without
    // input.
    const Json::Value* in = data_as_json(input, buffer, parameters);
    if (!in) return false;
    Json::Value out, err;
    // On a throw, err is replaced by the exception reply, while anything the body already put in
    // out is still published below.
    call_json_handler_guarded(err, [&] { body(*in, out, err); });
    output.reset();
    error.reset();
    // A null value means no holder; for example, err set to the string "bad" becomes a JSON holder
    // with that string.
    if (!out.isNull()) output = ser::make_json_data_holder(out);
    if (!err.isNull()) error = ser::make_json_data_holder(err);
    return true;
  };
}

request_handler binary_request_adapter(binary_request_body body) {
  return [body = std::move(body)](const std::string&, const data_holder& input, mutable_data_holder& output,
                                  mutable_data_holder& error, const routing_parameters&) {
    // No holder runs the body with empty bytes; a present holder that is not bytes answers false.
    bytes empty;
    const bytes* in = &empty;
    if (input) {
      in = ser::data_to_bytes(input);
      if (!in) return false;
    }
    bytes out, err;
    body(*in, out, err);
    output.reset();
    error.reset();
    if (!out.empty()) output = ser::make_blob_data_holder(std::move(out));
    if (!err.empty()) error = ser::make_blob_data_holder(std::move(err));
    return true;
  };
}

event_handler json_event_adapter(json_event_body body) {
  return [body = std::move(body)](const std::string& name, const data_holder& data, const routing_parameters& parameters) {
    Json::Value buffer;
    // A payload that is not JSON skips the body silently; events have no answer to give.
    if (const Json::Value* json = data_as_json(data, buffer, parameters)) body(name, *json, parameters);
  };
}

event_handler raw_event_adapter(raw_event_body body) {
  return [body = std::move(body)](const std::string& name, const data_holder& data, const routing_parameters&) {
    body(name, data);
  };
}

event_handler string_event_adapter(string_event_body body) {
  return [body = std::move(body)](const std::string& name, const data_holder& data, const routing_parameters&) {
    std::string buffer;
    // No holder, or one that does not convert to text, skips the body.
    if (const std::string* text = data ? ser::data_to_string(data, buffer) : nullptr) body(name, *text);
  };
}

event_handler binary_event_adapter(binary_event_body body) {
  return [body = std::move(body)](const std::string& name, const data_holder& data, const routing_parameters& parameters) {
    // Order: no holder gives empty bytes, then a bytes holder as it is, and only with
    // "custom_as_json" a JSON payload converted to blob bytes; anything else skips the body.
    if (!data) {
      body(name, bytes());
      return;
    }
    if (const bytes* in = ser::data_to_bytes(data)) {
      body(name, *in);
      return;
    }
    bytes converted;
    if (parameters.count("custom_as_json") && ser::json_to_data(data, converted, ser::blob_data_t::type_name))
      body(name, converted);
  };
}

registration_handle register_request(const std::string& name, request_handler handler, const std::string& owner) {
  registration_handle handle;
  // Without a router the handle stays empty, so add receives an empty registration.
  if (std::shared_ptr<IRequestRouting> router = get_router()) router->Register(handle, name, 0, std::move(handler), owner);
  return handle;
}

registration_handle register_event(const std::string& name, const subscription_context& context, event_handler handler,
                                   const std::string& owner) {
  registration_handle handle;
  // A null context subscribes without a task queue.
  if (std::shared_ptr<IEventRouting> router = GetEventRouting())
    router->Subscribe(handle, context, name, {}, std::move(handler), owner);
  return handle;
}

}  // namespace detail

void JsonHandlers::AddRequestHandler(const std::string& name, request_handler handler, const std::string& owner) {
  // The owner text goes through current_module_description, which supplies the module's own
  // description.
  add(detail::register_request(name, std::move(handler), tyk::mi::current_module_description(owner)));
}

}  // namespace tyk::event_routing
