/*
 * Provides GUID text parsing and request_frame, the shared machinery behind each event-routing
 * request handler. register_path wraps a handler so that a router call goes through
 * dispatch_request: the input is read as JSON, the request checker decides whether to proceed, and
 * the handler runs under an exception guard. Reply and error are then stored in the router's
 * holders. Fixed error texts and entry/exit logging helpers are shared by all handlers.
 */
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"

#include <cstdio>
#include <string>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "mi/module_description.h"
#include "serialization/data_holders.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/json_helpers.h"

namespace tyk::nevo {

// Accepts only the 38-char braced form; any other length returns the null GUID. For example,
// "{01234567-89AB-CDEF-0123-456789ABCDEF}" gives Data1 0x01234567, Data2 0x89AB, Data3 0xCDEF and
// Data4 01 23 45 67 89 AB CD EF.
GUID parse_guid(const std::string& text) {
  GUID guid{};
  if (text.size() != 38) return guid;
  // Read into values of the widths the conversions name; GUID's own field types differ
  // between headers.
  unsigned int first = 0;
  unsigned short second = 0, third = 0;
  unsigned char last[8] = {};
  const int read =
      std::sscanf(text.c_str(), "{%8X-%4hX-%4hX-%2hhX%2hhX-%2hhX%2hhX%2hhX%2hhX%2hhX%2hhX}", &first, &second, &third,
                  &last[0], &last[1], &last[2], &last[3], &last[4], &last[5], &last[6], &last[7]);
  // Fewer than 11 converted fields means a malformed part, and the null GUID is returned.
  if (read < 11) return guid;
  guid.Data1 = first;
  guid.Data2 = second;
  guid.Data3 = third;
  for (int i = 0; i < 8; ++i) guid.Data4[i] = last[i];
  return guid;
}

namespace detail {

namespace {

namespace er = tyk::event_routing;

// Used when the checker aborts without a non-empty description.
constexpr const char* aborted_text =
    "Request has been aborted by NEVO based on decision of tyk::nevo::request_checker_intf";
// The README section that lists the engine's requests and their arguments.
constexpr const char* object_expected_text =
    "Argument must be type object. See README.md#network-environment-requests for more info";
constexpr const char* guid_text_expected_text =
    "Argument must be type string and must be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}'";
constexpr const char* network_id_expected_text =
    "Argument args.network_id has to be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";

// The first number is the classic level and the second the channel level.
log_point aborted_point{2, 4, "request_checker_int aborted request [path:'%s']"};
log_point unknown_action_point{7, 2, "request_checker_intf returned unknown action for [path:'%s']"};

}  // namespace

request_frame::request_frame(request_checker_intf& checker, std::shared_ptr<tyk::log::ILogger> logger,
                             bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_events"), channel_(std::move(channel)), checker_(checker) {}

er::registration_handle request_frame::register_path(const std::string& path, request_group group, bool modifying,
                                                     handler_call call) {
  // Tags the registration with this source file's name and line.
  const std::string owner = tyk::mi::current_module_description("nevo_event_routing_handler_base:" +
                                                                std::to_string(__LINE__));
  std::shared_ptr<er::IRequestRouting> router = er::detail::required(er::get_router());
  er::registration_handle handle;
  router->Register(
      handle, path, 0,
      [this, group, modifying, call = std::move(call)](const std::string& name, const er::data_holder& input,
                                                       er::mutable_data_holder& output, er::mutable_data_holder& error,
                                                       const er::routing_parameters& parameters) {
        return dispatch_request(name, input, output, error, parameters, group, modifying, call);
      },
      owner);
  return handle;
}

bool request_frame::dispatch_request(const std::string& path, const er::data_holder& input,
                                     er::mutable_data_holder& output, er::mutable_data_holder& error,
                                     const er::routing_parameters& parameters, request_group group, bool modifying,
                                     const handler_call& call) {
  Json::Value buffer;
  const Json::Value* arguments = er::data_as_json(input, buffer, parameters);
  // Input with no JSON view is reported to the router as not handled.
  if (!arguments) return false;
  Json::Value reply, failure;
  // Exceptions raised by the checker or handler are written into failure by the guard rather than
  // escaping.
  er::detail::call_json_handler_guarded(
      failure, [&] { call_handler(path, *arguments, reply, failure, parameters, group, modifying, call); });
  // Both holders are cleared first, then only non-null values are stored, so nothing stale is
  // returned.
  output.reset();
  error.reset();
  if (!reply.isNull()) output = tyk::serialization::make_json_data_holder(std::move(reply));
  if (!failure.isNull()) error = tyk::serialization::make_json_data_holder(std::move(failure));
  return true;
}

bool request_frame::call_handler(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                 Json::Value& error, const er::routing_parameters& parameters, request_group group,
                                 bool modifying, const handler_call& call) {
  const request_checker_result result = checker_.check(group, modifying, parameters);
  if (result.action == request_action::proceed) {
    call(path, arguments, reply, error);
    return true;
  }
  // An unknown action gets an extra log line and is then treated as an abort.
  if (result.action != request_action::abort)
    engine_log(unknown_action_point, log_rule::channel_object, *this, channel_, path);
  engine_log(aborted_point, log_rule::channel_object, *this, channel_, path);
  const bool described = result.description && !result.description->empty();
  // The checker's description is used only when present and non-empty.
  tyk::json::set_error(error, ERROR_REQUEST_ABORTED, described ? result.description->c_str() : aborted_text);
  return true;
}

void request_frame::set_object_expected(Json::Value& error) {
  tyk::json::set_error(error, ERROR_INVALID_PARAMETER, object_expected_text);
}

void request_frame::set_guid_text_expected(Json::Value& error) {
  tyk::json::set_error(error, ERROR_INVALID_PARAMETER, guid_text_expected_text);
}

void request_frame::set_network_id_expected(Json::Value& error) {
  tyk::json::set_error(error, ERROR_INVALID_PARAMETER, network_id_expected_text);
}

void request_frame::log_entry(log_point& point, const char* operation, const Json::Value& arguments) const {
  // A negative classic level turns classic output off; exit points use -1, so exits only go to the
  // channel.
  if (point.classic_level >= 0 && writes_classic(log_rule::channel_object, channel_) &&
      logger()->get_level() <= point.classic_level)
    logger()->log(point.classic_level, &tag(), point.format, operation,
                  tyk::log::quoted_head(to_compact_json_string(arguments)).c_str());
  const BYTE v = bxlog::enabled_variant(channel_, point.channel_level, 0, 0);
  // Variants 1 to 3 each select one identity from point.ids; other values write nothing.
  if (v >= 1 && v <= 3)
    bxlog::write(channel_, point.ids.identity(v), point.channel_level,
                 tyk::log::quoted_head(to_compact_json_string(arguments)));
}

void request_frame::log_exit(log_point& point, const Json::Value& value) const {
  const BYTE v = bxlog::enabled_variant(channel_, point.channel_level, 0, 0);
  if (v >= 1 && v <= 3)
    bxlog::write(channel_, point.ids.identity(v), point.channel_level,
                 tyk::log::quoted_head(to_compact_json_string(value)));
}

void request_frame::log_exit(log_point& point, const Json::Value& first, const Json::Value& second) const {
  const BYTE v = bxlog::enabled_variant(channel_, point.channel_level, 0, 0);
  if (v >= 1 && v <= 3)
    bxlog::write(channel_, point.ids.identity(v), point.channel_level,
                 tyk::log::quoted_head(to_compact_json_string(first)),
                 tyk::log::quoted_head(to_compact_json_string(second)));
}

}  // namespace detail

}  // namespace tyk::nevo
