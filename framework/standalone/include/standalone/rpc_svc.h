// The RPC service (plug-in "RPC"): the service's endpoint for its user interface, the
// user-interface endpoint of every session, the product's public endpoint, named JSON
// request handlers, event handlers, and events and requests sent to the user interface.
//
// Who may call: the endpoints accept every peer the transport lets in, and the
// transport lets in only processes of this machine running as the same account (its
// sockets are owner-only). Handlers that change the machine check their arguments
// themselves; the caller's pid, session and user travel as routing parameters.
//
// Handlers run on the event-routing delivery threads, several at once; the service's
// lock guards only its table of handlers and is never held while a handler runs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standalone/library.h"
#include "tyk/event_routing/routing.h"

namespace Json {
class Value;
}

namespace tyk::standalone {

// (method as delivered, params, result, error): true when handled. result and error are
// null on entry; whichever is not null afterwards is the reply. false: not handled,
// nothing reaches the caller. An exception becomes the reply's error ({"exception": ...}).
using RpcHandler = std::function<bool(const std::string& method, const Json::Value& params, Json::Value& result,
                                      Json::Value& error)>;
using RpcEventHandler = std::function<void(const std::string& name, const Json::Value& data)>;

class IRpcSvc : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"RPC";

  // One handler per exact name (case-sensitive); a second registration of a name throws
  // std::exception "duplicate handler registration detected" and changes nothing.
  virtual void RegisterHandler(const std::string& method, RpcHandler handler) = 0;
  // A subscription on the default event router, in force while the caller keeps the
  // handle. Events whose data is not JSON do not call the handler.
  virtual tyk::event_routing::registration_handle RegisterEventHandler(const std::string& event,
                                                                       RpcEventHandler handler) = 0;
  // The same on the event router "rpc_adhoc".
  virtual tyk::event_routing::registration_handle RegisterAdhocHandler(const std::string& event,
                                                                       RpcEventHandler handler) = 0;
  // Returns once the handler's registration has ended; an unknown name is only logged.
  virtual void UnregisterHandler(const std::string& method) = 0;
  // To the process and to the user interface of every user session.
  virtual void SendEvent(const std::string& event, const Json::Value& data) = 0;
  // code 0: error becomes null. Otherwise error["code"] = code and error["description"] =
  // the code's Win32 name (empty when not known), then ":" and the detail when there is one.
  virtual void SetErrorReply(Json::Value& error, uint32_t code, const std::string& detail) = 0;
  // To the process's handlers, then to the user interface of the active session; waits
  // for the reply. Nobody answering throws tyk::event_routing::request_was_not_processed.
  virtual bool SendRequest(const std::string& method, const Json::Value& params, Json::Value& result,
                           Json::Value& error) = 0;
  // Opens the product's public endpoint; std::exception on failure.
  virtual void CrossProduct_InitPublicRpc() = 0;
};

class RpcSvc : public IRpcSvc {
 public:
  struct HandlerEntry {
    std::string name;
    tyk::event_routing::registration_handle handle;
  };

  // Reads the sessions, opens the service's endpoint, connects the sessions' user
  // interfaces, opens the public endpoint and forwards "public.Kilnquest.UI.*" requests
  // to the active session. When an endpoint cannot be opened the process ends with exit
  // code 1064 (ERROR_EXCEPTION_IN_SERVICE): the service does not run without them.
  RpcSvc();
  // Drops every handler, releases the public endpoint and closes the endpoints.
  ~RpcSvc() override;
  RpcSvc(const RpcSvc&) = delete;
  RpcSvc& operator=(const RpcSvc&) = delete;

  std::wstring GetName() override { return plugin_name; }
  void RegisterHandler(const std::string& method, RpcHandler handler) override;
  tyk::event_routing::registration_handle RegisterEventHandler(const std::string& event,
                                                               RpcEventHandler handler) override;
  tyk::event_routing::registration_handle RegisterAdhocHandler(const std::string& event,
                                                               RpcEventHandler handler) override;
  void UnregisterHandler(const std::string& method) override;
  void SendEvent(const std::string& event, const Json::Value& data) override;
  void SetErrorReply(Json::Value& error, uint32_t code, const std::string& detail) override;
  bool SendRequest(const std::string& method, const Json::Value& params, Json::Value& result,
                   Json::Value& error) override;
  void CrossProduct_InitPublicRpc() override;

  // "public.x" unchanged; "app.x" -> "public.Kilnquest.x"; anything else is prefixed.
  std::string MakePublicName(const std::string& method) const;
  // RegisterHandler under the public name of the method.
  void RegisterPublicHandler(const std::string& method, RpcHandler handler);

 private:
  void register_locked(const std::string& method, RpcHandler handler);

  std::vector<HandlerEntry> handlers_;
  std::mutex mutex_;
  const char* public_prefix_ = "public.Kilnquest.";
};

// The Win32 name of a code of the error table ("ERROR_ACCESS_DENIED"); empty when the
// code is not in it.
std::string win32_error_name(uint32_t code);

// The handler table, sorted by name in byte order. InsertSorted throws std::exception
// "duplicate handler registration detected" for a name already there; RemoveSorted
// moves the entry of the name out into `removed` (false, and a logged line, when absent),
// so that its registration can end outside the caller's lock.
void InsertSorted(std::vector<RpcSvc::HandlerEntry>& entries, RpcSvc::HandlerEntry entry);
bool RemoveSorted(std::vector<RpcSvc::HandlerEntry>& entries, const std::string& name, RpcSvc::HandlerEntry& removed);

// The data-holder adapters of JSON handlers (see RpcHandler and RegisterEventHandler).
tyk::event_routing::request_handler json_request_adapter(RpcHandler handler);
tyk::event_routing::event_handler json_event_adapter(RpcEventHandler handler);

}  // namespace tyk::standalone
