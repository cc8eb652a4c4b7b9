// The frame of the engine's request handlers: each "app.nevo.*" request path is registered
// with the request router; a request's data is read as JSON, the host's checker is asked,
// the handler operation fills a reply and an error (both null at first), and what it
// throws becomes the exception object in the error. The request is answered on the
// router's thread; several, also of one path, may run at once.
//
//   class my_handler : public event_routing_handler_base<my_handler> {
//    public:
//     static constexpr request_group group = request_group::network;
//     my_handler(request_checker_intf& checker, std::shared_ptr<tyk::log::ILogger> logger,
//                bxlog::logger_holder channel)
//         : event_routing_handler_base(checker, std::move(logger), std::move(channel)) {
//       registrations_.push_back(register_request("app.x.get", &my_handler::get, false));
//     }
//     void get(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
//    private:
//     std::vector<tyk::event_routing::registration_handle> registrations_;  // last: goes first
//   };
//
// A handler keeps its registrations as its last member, so that they end (and running
// requests are waited for) before anything the operations use goes.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "log/log.h"
#include "tyk/event_routing/routing.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/request_checker.h"

namespace tyk::nevo {

// The GUID written in `text` as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal of
// either case; a field may start with blanks, a sign or "0x"; the 38th character is not
// looked at); the null GUID for any text of another length or that does not read so.
// Callers take the null GUID as an invalid argument.
GUID parse_guid(const std::string& text);
// All zero: what parse_guid answers for text it does not take.
inline bool is_null_guid(const GUID& guid) { return guid == GUID{}; }

namespace detail {

// What a handler's registration runs for its operation: (path, arguments, reply, error).
using handler_call =
    std::function<void(const std::string& path, const Json::Value& arguments, Json::Value& reply, Json::Value& error)>;

// The frame without the handler's type.
class request_frame : protected tyk::log::logging_base {
 public:
  request_frame(const request_frame&) = delete;
  request_frame& operator=(const request_frame&) = delete;

  // The request function: false (not processed) when the input is no JSON; otherwise the
  // request is answered (a "json" holder for a reply and for an error that are not null).
  bool dispatch_request(const std::string& path, const tyk::event_routing::data_holder& input,
                        tyk::event_routing::mutable_data_holder& output, tyk::event_routing::mutable_data_holder& error,
                        const tyk::event_routing::routing_parameters& parameters, request_group group, bool modifying,
                        const handler_call& call);
  // Asks the checker; calls the operation when it lets the request through, otherwise
  // writes the refusal (1235) into the error. Always true.
  bool call_handler(const std::string& path, const Json::Value& arguments, Json::Value& reply, Json::Value& error,
                    const tyk::event_routing::routing_parameters& parameters, request_group group, bool modifying,
                    const handler_call& call);

  // The argument errors (code 87) that the handlers answer.
  static void set_object_expected(Json::Value& error);
  static void set_guid_text_expected(Json::Value& error);
  static void set_network_id_expected(Json::Value& error);

 protected:
  // `channel`: the server's channel object (may hold none).
  request_frame(request_checker_intf& checker, std::shared_ptr<tyk::log::ILogger> logger,
                bxlog::logger_holder channel);
  ~request_frame() = default;

  // Registers `path` with the request router (option 0); tyk::exceptions::error when the
  // routing core is gone, and what the router throws.
  tyk::event_routing::registration_handle register_path(const std::string& path, request_group group, bool modifying,
                                                        handler_call call);

  // A handler operation's entry line: the classic line "<operation> - [args:'<json>']"
  // at the point's classic level, the record (the arguments' text) at its channel level.
  void log_entry(log_point& point, const char* operation, const Json::Value& arguments) const;
  // A request's exit record: the values' texts ("null" for a null value); no classic line.
  void log_exit(log_point& point, const Json::Value& value) const;
  void log_exit(log_point& point, const Json::Value& first, const Json::Value& second) const;

  const bxlog::logger_holder& channel() const { return channel_; }

 private:
  bxlog::logger_holder channel_;
  request_checker_intf& checker_;
};

}  // namespace detail

// The base of the engine's request handlers. `Handler` derives it publicly and names its
// checker group as `static constexpr request_group group`; its operations are members
// (arguments, reply, error) or, for requests that need their path, (path, arguments,
// reply, error).
template <class Handler>
class event_routing_handler_base : public detail::request_frame {
 protected:
  using request_frame::request_frame;

  // Registers the path for the member operation; keep the handle while the requests may
  // be answered.
  template <class Operation>
  tyk::event_routing::registration_handle register_request(const std::string& path, Operation operation,
                                                           bool modifying) {
    Handler* self = static_cast<Handler*>(this);
    detail::handler_call call;
    if constexpr (std::is_invocable_v<Operation, Handler*, const std::string&, const Json::Value&, Json::Value&,
                                      Json::Value&>) {
      call = [self, operation](const std::string& p, const Json::Value& a, Json::Value& r, Json::Value& e) {
        (self->*operation)(p, a, r, e);
      };
    } else {
      static_assert(std::is_invocable_v<Operation, Handler*, const Json::Value&, Json::Value&, Json::Value&>,
                    "a handler operation takes (arguments, reply, error) or (path, arguments, reply, error)");
      call = [self, operation](const std::string&, const Json::Value& a, Json::Value& r, Json::Value& e) {
        (self->*operation)(a, r, e);
      };
    }
    return register_path(path, Handler::group, modifying, std::move(call));
  }
};

}  // namespace tyk::nevo
