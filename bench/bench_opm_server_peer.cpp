// The service's side of the messaging server benchmark: the plug-ins the RPC service
// needs, the RPC service, and the messaging server with definitions of three messages for
// placement "P"; beside them "bench.same_size", a request registered straight with the
// request router that answers the pull's own reply. Prints "ready"; ends with its
// standard input.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "lifetime/main_at_exit.h"
#include "opm_event_routing/opm_event_routing_server.h"
#include "serialization/data_holders.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_svc.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

constexpr char kDefinitions[] = R"({"CampaignDefinitions": {"Version": 1, "Messaging": [
    {"id": "A", "placement": "P", "constraints": {}, "priority": 1, "url": {"collectIpmParams": false,
       "params": [{"name": "p_src", "value": "bench"}]}},
    {"id": "B", "placement": "P", "constraints": {}, "priority": 1, "url": {"collectIpmParams": false,
       "params": [{"name": "p_src", "value": "bench"}]}},
    {"id": "C", "placement": "P", "constraints": {}}]}})";

}  // namespace

int main() {
  namespace er = tyk::event_routing;
  using namespace tyk::standalone;
  {
    auto manager = GetPluginManager();
    auto paths = std::make_shared<Paths>(L"Software\\Zentu Software\\Kilnquest");
    manager->Register(paths);
    manager->Register(std::make_shared<SettingsSvc>(*paths, L"zentu-kq"));
    manager->Register(std::make_shared<RpcSvc>());
    std::unique_ptr<tyk::opm::interprocess::opm_event_routing_server_intf> server;
    tyk::opm::interprocess::opm_event_routing_server_factory().create(server, L"zentu_kq", 154, nullptr,
                                                                      tyk::log::empty_logger());
    server->set_campaign_definition_data(kDefinitions, 1);
    // The pull's reply, once the pass over the definitions has activated both of "P"'s first.
    Json::Value pulled, error;
    Json::Value params;
    params["placement"] = "P";
    for (int tries = 0; pulled["messages_list"].size() != 2 && tries < 1000; ++tries) {
      Sleep(10);
      er::SendJsonRequest("zentu_kq.opm.pull_active_massages", params, pulled, error, {});
    }
    er::registration_handle same_size;
    er::get_router()->Register(
        same_size, "bench.same_size", 0,
        [pulled](const std::string&, const er::data_holder&, er::mutable_data_holder& output, er::mutable_data_holder&,
                 const er::routing_parameters&) {
          output = tyk::serialization::make_json_data_holder(pulled);
          return true;
        },
        "bench");
    std::printf("%s\n", pulled["messages_list"].size() == 2 ? "ready" : "no messages");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    same_size.reset();
    server.reset();
    std::static_pointer_cast<PluginManager>(manager)->Clear();
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
