// Interim: no messaging engine yet, so no server is registered and the stop finds none.
#include "opm_server.h"

#include <exception>
#include <memory>

#include "interim_log.h"
#include "standalone/plugin_manager.h"

namespace tyk::standalone {

namespace {
const tyk::log::area_tag g_tag("OPM");
}

void StartOPMServer() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::StartOPMServer"); }

void StopOPMServer() {
  try {
    std::shared_ptr<IOPMServer> server = GetPlugin<IOPMServer>(GetPluginManager());
    if (!server) {
      TYK_LOG(2, &g_tag, L"StopOPMServer - Unable to Get IOPMServer pointer - nothing to stop");
      return;
    }
    server->Stop();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::StopOPMServer exception: %hs", e.what());
  }
}

}  // namespace tyk::standalone
