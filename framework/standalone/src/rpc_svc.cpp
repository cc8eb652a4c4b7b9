/*
 * Runs the process's RPC service on top of the event-routing modules. The constructor opens the
 * service endpoint, connects user-interface session endpoints and opens a public endpoint, using
 * the cross-product module when the RPC module cannot, and then registers a forwarder for public
 * "UI.*" requests. Named request handlers are kept in handlers_, a vector sorted by name that is
 * guarded by mutex_, and each entry holds its routing registration. Event and ad hoc subscriptions
 * are handed back to the caller and not kept here. The destructor releases everything in the
 * reverse order, and SetErrorReply builds error replies from a table of Win32 error names.
 */
#include "standalone/rpc_svc.h"

#include <json/value.h>

#include <algorithm>
#include <stdexcept>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "event_routing/unique_product_id.h"
#include "log/line_prefix.h"
#include "serialization/data_holders.h"
#include "standalone/ui_sessions.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

const tyk::log::area_tag g_tag("RPC");

constexpr char kDuplicate[] = "duplicate handler registration detected";
constexpr wchar_t kServiceEndpoint[] = L"KilnquestSvcEndpoint";
constexpr wchar_t kUserInterfaceEndpoint[] = L"KilnquestGuiEndpoint";
constexpr char kUserInterfaceMethods[] = "UI.*";

struct error_name {
  uint32_t code;
  const char* name;
};

// Searched linearly by win32_error_name; codes that are not listed have no name.
constexpr error_name kErrorNames[] = {
    {0, "NO_ERROR"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {9, "ERROR_INVALID_BLOCK"},
    {11, "ERROR_BAD_FORMAT"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {15, "ERROR_INVALID_DRIVE"},
    {16, "ERROR_CURRENT_DIRECTORY"},
    {18, "ERROR_NO_MORE_FILES"},
    {19, "ERROR_WRITE_PROTECT"},
    {23, "ERROR_CRC"},
    {26, "ERROR_NOT_DOS_DISK"},
    {27, "ERROR_SECTOR_NOT_FOUND"},
    {29, "ERROR_WRITE_FAULT"},
    {30, "ERROR_READ_FAULT"},
    {31, "ERROR_GEN_FAILURE"},
    {32, "ERROR_SHARING_VIOLATION"},
    {34, "ERROR_WRONG_DISK"},
    {38, "ERROR_HANDLE_EOF"},
    {50, "ERROR_NOT_SUPPORTED"},
    {80, "ERROR_FILE_EXISTS"},
    {82, "ERROR_CANNOT_MAKE"},
    {87, "ERROR_INVALID_PARAMETER"},
    {110, "ERROR_OPEN_FAILED"},
    {111, "ERROR_BUFFER_OVERFLOW"},
    {112, "ERROR_DISK_FULL"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {128, "WAIT_ABANDONED"},
    {131, "ERROR_NEGATIVE_SEEK"},
    {132, "ERROR_SEEK_ON_DEVICE"},
    {145, "ERROR_DIR_NOT_EMPTY"},
    {160, "ERROR_BAD_ARGUMENTS"},
    {161, "ERROR_BAD_PATHNAME"},
    {183, "ERROR_ALREADY_EXISTS"},
    {206, "ERROR_FILENAME_EXCED_RANGE"},
    {223, "ERROR_FILE_TOO_LARGE"},
    {234, "ERROR_MORE_DATA"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {299, "ERROR_PARTIAL_COPY"},
    {400, "ERROR_THREAD_MODE_ALREADY_BACKGROUND"},
    {650, "ERROR_INVALID_DEVICE_OBJECT_PARAMETER"},
    {1001, "ERROR_STACK_OVERFLOW"},
    {1005, "ERROR_UNRECOGNIZED_VOLUME"},
    {1015, "ERROR_REGISTRY_CORRUPT"},
    {1016, "ERROR_REGISTRY_IO_FAILED"},
    {1017, "ERROR_NOT_REGISTRY_FILE"},
    {1018, "ERROR_KEY_DELETED"},
    {1054, "ERROR_SERVICE_NO_THREAD"},
    {1060, "ERROR_SERVICE_DOES_NOT_EXIST"},
    {1064, "ERROR_EXCEPTION_IN_SERVICE"},
    {1070, "ERROR_SERVICE_START_HANG"},
    {1077, "ERROR_SERVICE_NEVER_STARTED"},
    {1112, "ERROR_NO_MEDIA_IN_DRIVE"},
    {1113, "ERROR_NO_UNICODE_TRANSLATION"},
    {1117, "ERROR_IO_DEVICE"},
    {1168, "ERROR_NOT_FOUND"},
    {1178, "ERROR_JOURNAL_DELETE_IN_PROGRESS"},
    {1223, "ERROR_CANCELLED"},
    {1359, "ERROR_INTERNAL_ERROR"},
    {1460, "ERROR_TIMEOUT"},
    {1502, "ERROR_LOG_FILE_FULL"},
    {1630, "ERROR_UNSUPPORTED_TYPE"},
    {1814, "ERROR_RESOURCE_NAME_NOT_FOUND"},
    {4393, "ERROR_REPARSE_TAG_INVALID"},
    {6009, "ERROR_FILE_READ_ONLY"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
};

// Binary search over entries that must stay sorted by name; it returns the first entry whose name
// is not less than the one given, which is where a new entry goes or where an existing one sits.
std::vector<RpcSvc::HandlerEntry>::iterator find_place(std::vector<RpcSvc::HandlerEntry>& entries,
                                                       const std::string& name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const RpcSvc::HandlerEntry& e, const std::string& n) { return e.name < n; });
}

// Throws instead of returning null, so that callers in the constructor end up in its termination
// path.
std::shared_ptr<rpc::IModule> required_rpc_module() {
  std::shared_ptr<rpc::IModule> module = rpc::detail::rpc_module();
  if (!module) throw std::runtime_error("The event-routing RPC module is not available.");
  return module;
}

// Requests of other products to the user interface go to the active session.
bool forward_to_user_interface(const std::string& method, const Json::Value& params, Json::Value& result,
                               Json::Value& error) {
  // For "public.UI.Show" the tail is "Show" and the request goes out as "app.public.Show"; a
  // method without "UI." gives an empty tail.
  size_t at = method.find("UI.");
  std::string tail = at == std::string::npos ? std::string() : method.substr(at + 3);
  er::routing_parameters parameters{{"target_session", {-1, ""}}};
  try {
    return er::SendJsonRequest("app.public." + tail, params, result, error, parameters);
  } catch (const er::request_was_not_processed&) {
    return false;  // no user interface answered: the caller hears "not processed"
  }
}

// The cross-product module opens the public endpoint when the RPC module has not.
void cross_product_init(const std::wstring& id) {
  // The callback given here answers true for every value it receives.
  tyk::cross_product::ICrossProduct* module = tyk::cross_product::detail::cross_product_module();
  if (!module) throw std::runtime_error("The cross-product module is not available.");
  module->InitPublicRpc(id, [](unsigned long) { return true; });
}

// Whether or not it opened the endpoint; not when it is gone at the process's end.
void cross_product_release() {
  // Does nothing when the module cannot be obtained.
  if (tyk::cross_product::ICrossProduct* module = tyk::cross_product::detail::cross_product_module())
    module->UninitPublicRpc();
}

// Throws when no router is given; the handle that Subscribe fills in is returned to the caller,
// who keeps it.
er::registration_handle subscribe(const std::shared_ptr<er::IEventRouting>& router, const std::string& event,
                                  RpcEventHandler handler) {
  if (!router) throw tyk::exceptions::error("Event routing module is not available.");
  er::registration_handle handle;
  router->Subscribe(handle, nullptr, event, {}, json_event_adapter(std::move(handler)), "event handler");
  return handle;
}

}  // namespace

// Returns an empty string for codes missing from the table, so SetErrorReply then writes an empty
// name.
std::string win32_error_name(uint32_t code) {
  for (const auto& entry : kErrorNames)
    if (entry.code == code) return entry.name;
  return {};
}

void InsertSorted(std::vector<RpcSvc::HandlerEntry>& entries, RpcSvc::HandlerEntry entry) {
  auto place = find_place(entries, entry.name);
  // Names are unique: adding a name that is already present throws and leaves the vector
  // unchanged.
  if (place != entries.end() && place->name == entry.name) throw std::runtime_error(kDuplicate);
  entries.insert(place, std::move(entry));
}

// Moves the found entry out into removed, so the caller decides when it is destroyed; a missing
// name is logged and gives false.
bool RemoveSorted(std::vector<RpcSvc::HandlerEntry>& entries, const std::string& name, RpcSvc::HandlerEntry& removed) {
  auto place = find_place(entries, name);
  if (place == entries.end() || place->name != name) {
    TYK_LOG(5, &g_tag, L"Handler not found: %S", name.c_str());
    return false;
  }
  removed = std::move(*place);
  entries.erase(place);
  return true;
}

er::request_handler json_request_adapter(RpcHandler handler) {
  return [handler = std::move(handler)](const std::string& name, const er::data_holder& input,
                                        er::mutable_data_holder& output, er::mutable_data_holder& error,
                                        const er::routing_parameters& parameters) {
    Json::Value buffer;
    // The buffer may hold the parsed form; input that does not yield JSON makes the request count
    // as not processed.
    const Json::Value* params = er::data_as_json(input, buffer, parameters);
    if (!params) return false;
    Json::Value result, failure;
    bool handled = true;
    // handled starts true, so if the guarded call does not finish the handler, the request still
    // counts as handled and replies with whatever failure holds.
    er::detail::call_json_handler_guarded(failure, [&] { handled = handler(name, *params, result, failure); });
    if (!handled) return false;
    // Null values are not sent: an output or error holder is set only when the handler filled it.
    if (!result.isNull()) output = tyk::serialization::make_json_data_holder(result);
    if (!failure.isNull()) error = tyk::serialization::make_json_data_holder(failure);
    return true;
  };
}

er::event_handler json_event_adapter(RpcEventHandler handler) {
  return [handler = std::move(handler)](const std::string& name, const er::data_holder& data,
                                        const er::routing_parameters& parameters) {
    Json::Value buffer;
    // Events whose data does not yield JSON are dropped without calling the handler.
    if (const Json::Value* json = er::data_as_json(data, buffer, parameters)) handler(name, *json);
  };
}

RpcSvc::RpcSvc() {
  try {
    // A failure to refresh the sessions is only logged; construction goes on.
    rpc::ui_sessions::refresh();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::RpcSvc::RpcSvc exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::RpcSvc::RpcSvc BUG: nonstandard exception");
  }
  // Any failure from here on ends the process with ERROR_EXCEPTION_IN_SERVICE. The steps run in
  // order: the service endpoint, the user-interface session endpoints, the public endpoint, and
  // only then the forwarder that needs the public name.
  try {
    er::notify_rpc_service_created();
    std::shared_ptr<rpc::IModule> module = required_rpc_module();
    std::shared_ptr<rpc::IRpcEndpoint> endpoint;
    module->CreateEndpoint(endpoint, {kServiceEndpoint, 0, {}}, 0, 0, 0, [](unsigned long) { return true; }, {});
    module->GetEndpoints()->ConnectSessionEndpoint("*", {kUserInterfaceEndpoint, 1, {}},
                                                   &rpc::ui_sessions::target_sessions);
    CrossProduct_InitPublicRpc();
    RegisterPublicHandler(kUserInterfaceMethods, &forward_to_user_interface);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Exception %S", e.what());
    TerminateProcess(GetCurrentProcess(), ERROR_EXCEPTION_IN_SERVICE);
  }
}

RpcSvc::~RpcSvc() {
  // Entries are destroyed outside mutex_, as in UnregisterHandler, so a handler still running can
  // take the lock.
  std::vector<HandlerEntry> released;
  try {
    HandlerEntry forwarding;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The forwarder is removed first, and destroyed on the next line, before the cross-product
      // endpoint is released.
      RemoveSorted(handlers_, MakePublicName(kUserInterfaceMethods), forwarding);
    }
    forwarding = {};
    cross_product_release();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released.swap(handlers_);
    }
    released.clear();
    // Endpoints close only after every handler entry has been destroyed; a missing module is
    // skipped.
    if (std::shared_ptr<rpc::IModule> module = rpc::detail::rpc_module()) module->CloseEndpoints();
    er::notify_rpc_service_destroyed();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::RpcSvc::~RpcSvc exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::RpcSvc::~RpcSvc BUG: nonstandard exception");
  }
}

// The caller must hold mutex_.
void RpcSvc::register_locked(const std::string& method, RpcHandler handler) {
  // Checked before the router sees the name: a refused duplicate never answers.
  auto place = find_place(handlers_, method);
  if (place != handlers_.end() && place->name == method) throw std::runtime_error(kDuplicate);
  std::shared_ptr<er::IRequestRouting> router = er::get_router();
  if (!router) throw tyk::exceptions::error("Event routing module is not available.");
  // Register fills in the handle; the entry that owns it goes into handlers_ only once the router
  // has accepted it.
  HandlerEntry entry{method, nullptr};
  router->Register(entry.handle, method, 0, json_request_adapter(std::move(handler)), "registered handler");
  handlers_.insert(place, std::move(entry));  // still the right place: the lock is held
}

void RpcSvc::RegisterHandler(const std::string& method, RpcHandler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  register_locked(method, std::move(handler));
}

void RpcSvc::RegisterPublicHandler(const std::string& method, RpcHandler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The handler is stored under its public name, so it must be unregistered by that same name.
  register_locked(MakePublicName(method), std::move(handler));
}

er::registration_handle RpcSvc::RegisterEventHandler(const std::string& event, RpcEventHandler handler) {
  // Nothing is recorded in handlers_; the returned handle is all the caller gets for the
  // subscription.
  return subscribe(er::GetEventRouting(), event, std::move(handler));
}

er::registration_handle RpcSvc::RegisterAdhocHandler(const std::string& event, RpcEventHandler handler) {
  return subscribe(er::get_named_event_router(rpc::adhoc_router_name), event, std::move(handler));
}

void RpcSvc::UnregisterHandler(const std::string& method) {
  HandlerEntry removed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A name that is not found is only logged.
    RemoveSorted(handlers_, method, removed);
  }
  // The registration ends here, outside the lock: a handler still running may register.
}

void RpcSvc::SendEvent(const std::string& event, const Json::Value& data) { er::RaiseJsonEvent(event, data, {}); }

bool RpcSvc::SendRequest(const std::string& method, const Json::Value& params, Json::Value& result,
                         Json::Value& error) {
  return er::SendJsonRequest(method, params, result, error, {});
}

// A zero code clears the error to null. Code 5 with detail "x" gives
// {"code":5,"description":"ERROR_ACCESS_DENIED:x"}; other keys of an existing object are kept.
void RpcSvc::SetErrorReply(Json::Value& error, uint32_t code, const std::string& detail) {
  if (code == 0) {
    error = Json::Value();
    return;
  }
  if (!error.isObject()) error = Json::Value(Json::objectValue);
  error["code"] = Json::UInt(code);
  std::string description = win32_error_name(code);
  if (!detail.empty()) description += ":" + detail;
  error["description"] = description;
}

void RpcSvc::CrossProduct_InitPublicRpc() {
  // Every failure here throws, which the constructor turns into process termination.
  std::wstring id = to_wide(tyk::cross_product::GetUniqueProductId());
  if (id.empty()) throw std::runtime_error("Standalone RpcSvc(CrossProduct_InitPublicRpc): Failed get unique product Id");
  std::wstring name = tyk::cross_product::MakePublicEndpointName(id);
  if (name.empty())
    throw std::runtime_error("Standalone RpcSvc(CrossProduct_InitPublicRpc): Failed make public end point name");
  rpc::endpoint_descr descriptor{name, 0, {}};
  uint32_t context = required_rpc_module()->GetPublicEndpointContext();
  // The RPC module's public endpoint is tried first; the cross-product module opens it only if
  // that fails.
  if (!rpc::CreatePublicEndpoint(context, descriptor)) cross_product_init(id);
}

// Names that start with "public." are kept as they are; "app.X" becomes public_prefix_ followed by
// "X"; anything else gets the prefix in front of the whole name.
std::string RpcSvc::MakePublicName(const std::string& method) const {
  if (method.rfind("public.", 0) == 0) return method;
  if (method.rfind("app.", 0) == 0) return public_prefix_ + method.substr(4);
  return public_prefix_ + method;
}

}  // namespace tyk::standalone
