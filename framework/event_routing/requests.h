// Raising events and sending requests through the event-routing core, and reading their
// JSON payloads. Handlers run on the core's threads (see tyk/event_routing/routing.h).
//
//   Json::Value result, error;
//   bool taken = tyk::event_routing::SendJsonRequest("app.x.get", params, result, error, {});
//
// Once the core is gone at the process's end, raising does nothing and sending throws
// tyk::exceptions::error "Event routing module is not available.".
#pragma once
#include <json/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/errors.h"
#include "serialization/serializable_data.h"
#include "tyk/event_routing/routing.h"

namespace tyk::event_routing {

void RaiseEvent(const std::string& name, const data_holder& data, const routing_parameters& parameters);
// The value goes in a new "json" holder.
void RaiseJsonEvent(const std::string& name, const Json::Value& value, const routing_parameters& parameters);

// True when a handler took the request (its reply in output and error). No handler:
// false with "supress_not_processed_exception" in the parameters, else
// request_was_not_processed. What the handler threw reaches the caller.
bool SendRequest(const std::string& name, const data_holder& input, mutable_data_holder& output,
                 mutable_data_holder& error, const routing_parameters& parameters);
// As SendRequest with a "json" copy of the input; output and error become null, then the
// value of each reply holder that is JSON.
bool SendJsonRequest(const std::string& name, const Json::Value& input, Json::Value& output, Json::Value& error,
                     const routing_parameters& parameters);
// As SendRequest with the text in a "string" holder; output and error become empty, then
// the text of each reply holder that is a string.
bool SendStringRequest(const std::string& name, const std::string& input, std::string& output, std::string& error,
                       const routing_parameters& parameters);
// The pair in, bytes out: request_error when the handler replied with an error,
// no_output_data without output, unexpected_data_type when the output is neither bytes
// nor JSON of bytes.
std::vector<unsigned char> SendBinaryRequest(const std::string& name, tyk::serialization::pair_value&& input,
                                             const routing_parameters& parameters);

// The payload as JSON: null (in `buffer`) for no holder; with "custom_as_json" in the
// parameters, plain JSON through the conversion module (in `buffer`); otherwise the value
// of a "json" holder. Null when the payload is not JSON.
const Json::Value* data_as_json(const data_holder& holder, Json::Value& buffer, const routing_parameters& parameters);

// Subscribes through the default event router, without a task queue; the owner text
// defaults to the module description. Empty when the core is gone.
registration_handle subscribe_event(const std::string& name, event_handler handler, const std::string& owner);

// A new subscription context of the default event router: handlers subscribed with it
// are called one at a time, in the order of arrival.
std::shared_ptr<tyk::tasklib::task_queue_ifc> create_subscription_context();

namespace detail {

// The router, or tyk::exceptions::error "Event routing module is not available." when it
// is empty (the core is gone).
template <class Router>
std::shared_ptr<Router> required(std::shared_ptr<Router> router) {
  if (!router) throw tyk::exceptions::error("Event routing module is not available.");
  return router;
}

}  // namespace detail

}  // namespace tyk::event_routing

namespace tyk::standalone {

// The entry of exactly that name (bytes compared, letter case counts), copied; one with an
// empty name, 0 and an empty text when there is none.
std::pair<std::string, tyk::event_routing::routing_parameter_value> lookup_string_record(
    const tyk::event_routing::routing_parameters& parameters, const std::string& name);

}  // namespace tyk::standalone
