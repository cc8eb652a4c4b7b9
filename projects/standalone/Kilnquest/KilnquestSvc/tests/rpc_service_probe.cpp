// The service's process as far as its RPC service goes, for the tests.
//   kq_rpc_probe            run by the service control manager as KilnquestSvc: creates
//                           the plug-ins as the service's init does (paths, settings
//                           service, the RPC service), serves the settings requests,
//                           hands session changes to the session table, and stops on
//                           STOP. Its own requests let a test act as a component:
//       "app.Probe.SendEvent"    {"event", "data"}: the RPC service's SendEvent
//       "app.Probe.SendRequest"  {"method", "params"[, "target_session"]}: the RPC
//                                service's SendRequest (with "target_session", the
//                                request goes out with that routing parameter);
//                                answers {"taken", "result", "error"}
//       "app.Probe.Sessions"     {"all": [...], "active": [...]}: where an event and a
//                                request would go now
//   kq_rpc_probe construct  builds the RPC service in a plain process; prints
//                           "constructed" when it returns
#include <windows.h>

#include <json/value.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "event_routing/requests.h"
#include "init_logger.h"
#include "kq_rpc.h"
#include "lifetime/main_at_exit.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_rpc.h"
#include "standalone/settings_svc.h"
#include "standalone/ui_sessions.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using namespace tyk::standalone;
namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

constexpr wchar_t kServiceName[] = L"KilnquestSvc";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr const char* kProbeRequests[] = {"app.Probe.SendEvent", "app.Probe.SendRequest", "app.Probe.Sessions"};

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, state == SERVICE_RUNNING ? 0u : 5000u};
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI control_handler(DWORD code, DWORD type, LPVOID data, LPVOID) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      EventRoutingSessionChange(type, static_cast<const WTSSESSION_NOTIFICATION*>(data));
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Json::Value as_json(const std::vector<uint32_t>& sessions) {
  Json::Value list(Json::arrayValue);
  for (uint32_t s : sessions) list.append(s);
  return list;
}

void register_probe_requests(const std::shared_ptr<IRpcSvc>& service) {
  IRpcSvc* svc = service.get();
  svc->RegisterHandler(kProbeRequests[0], [svc](const std::string&, const Json::Value& params, Json::Value&,
                                                Json::Value&) {
    svc->SendEvent(params["event"].asString(), params["data"]);
    return true;
  });
  svc->RegisterHandler(kProbeRequests[1], [svc](const std::string&, const Json::Value& params, Json::Value& result,
                                                Json::Value&) {
    Json::Value reply, failure;
    bool taken;
    if (params.isMember("target_session"))
      taken = er::SendJsonRequest(params["method"].asString(), params["params"], reply, failure,
                                  {{"target_session", {params["target_session"].asInt64(), ""}}});
    else
      taken = svc->SendRequest(params["method"].asString(), params["params"], reply, failure);
    result["taken"] = taken;
    result["result"] = reply;
    result["error"] = failure;
    return true;
  });
  svc->RegisterHandler(kProbeRequests[2], [](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
    result["all"] = as_json(rpc::ui_sessions::target_sessions(rpc::event_notification, "", {}));
    result["active"] = as_json(rpc::ui_sessions::target_sessions(rpc::request_notification, "", {}));
    return true;
  });
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_START_PENDING, 0);
  InitLogger();
  {
    auto manager = GetPluginManager();
    auto paths = std::make_shared<Paths>(kProductKey);
    auto settings = std::make_shared<SettingsSvc>(*paths, L"zentu-kq");
    manager->Register(paths);
    manager->Register(settings);
    manager->Register(std::make_shared<batt::KQRpc>());
    std::shared_ptr<IRpcSvc> service = GetPlugin<IRpcSvc>(manager);
    register_probe_requests(service);
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE);
    RegisterSettingsRPCHandlers(*settings);

    WaitForSingleObject(g_stop, INFINITE);
    report(SERVICE_STOP_PENDING, 0);
    UnregisterSettingsRPCHandlers();
    for (const char* method : kProbeRequests) service->UnregisterHandler(method);
    service.reset();
    std::static_pointer_cast<PluginManager>(manager)->Clear();
  }
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (argc > 1 && std::strcmp(argv[1], "construct") == 0) {
    InitLogger();
    { batt::KQRpc service; }
    std::printf("constructed\n");
  } else {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) code = static_cast<int>(GetLastError());
  }
  tyk::main::impl::run_at_exit_actions();
  return code;
}
