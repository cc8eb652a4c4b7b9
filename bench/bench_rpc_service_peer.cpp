// The service's side of the RPC-service benchmark: the plug-ins as the service's init
// makes them (paths, settings service, RPC service) with the settings requests, and
// beside them "bench.nothing", a request registered straight with the request router
// that answers an empty reply. Prints "ready"; ends with its standard input.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "event_routing/routing_module.h"
#include "lifetime/main_at_exit.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_rpc.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int main() {
  using namespace tyk::standalone;
  {
    auto manager = GetPluginManager();
    auto paths = std::make_shared<Paths>(L"Software\\Zentu Software\\Kilnquest");
    auto settings = std::make_shared<SettingsSvc>(*paths, L"zentu-kq");
    settings->SetString(L"zecfg://usercfg/General/Language", L"en_US");
    manager->Register(paths);
    manager->Register(settings);
    manager->Register(std::make_shared<RpcSvc>());
    RegisterSettingsRPCHandlers(*settings);
    tyk::event_routing::registration_handle nothing;
    tyk::event_routing::get_router()->Register(
        nothing, "bench.nothing", 0,
        [](const std::string&, const tyk::event_routing::data_holder&, tyk::event_routing::mutable_data_holder&,
           tyk::event_routing::mutable_data_holder&, const tyk::event_routing::routing_parameters&) { return true; },
        "bench");
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    UnregisterSettingsRPCHandlers();
    nothing.reset();
    std::static_pointer_cast<PluginManager>(manager)->Clear();
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
