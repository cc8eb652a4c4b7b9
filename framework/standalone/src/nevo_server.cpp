// The engine's headers need Winsock 2 ahead of windows.h.
#include <winsock2.h>

#include "standalone/nevo_server.h"

#include <exception>
#include <new>
#include <utility>

#include "log/log.h"
#include "ormela/product_env.h"
#include "standalone/plugin_manager.h"
#include "tyk/framework/nevo/nevo_event_routing_server.h"
#include "utils/os_version.h"

namespace tyk::standalone {

namespace {
constexpr tyk::log::area_tag kTag("NEVO");
}

NEVOServer::NEVOServer() = default;

NEVOServer::~NEVOServer() {
  logger_.reset();
  server_.reset();
}

// Builds a new engine server with checker_, the product vendor and a logger writing nevo.log, then
// starts it. Any exception, including one from start(), is logged and gives false.
bool NEVOServer::Start() {
  tyk::log::write_format(2, &kTag, L"NEVOServer::Start - Starting NEVOServer");
  try {
    logger_ = std::make_shared<StandaloneLogger>(L"nevo.log");
    auto server = std::make_unique<tyk::nevo::nevo_event_routing_server>(
        checker_, tyk::product_env::get_product_environment().vendor, logger_->logger(), nullptr);
    std::swap(server_, server);
    server.reset();  // one held before goes after the new one is in place
    // If start() throws, server_ keeps the new, unstarted server.
    server_->start();
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"NEVOServer::Start - Failed to initialize NEVO - %hs", e.what());
    return false;
  } catch (...) {
    tyk::log::write_format(7, &kTag, L"NEVOServer::Start - Failed to initialize NEVO");
    return false;
  }
  tyk::log::write_format(2, &kTag, L"NEVOServer::Start - NEVOServer successfully started");
  return true;
}

// Refuses systems older than Windows 7 SP1, and refuses when something is already registered under
// INEVOServer::plugin_name. The server is registered before Start, so it stays registered even if
// starting fails.
bool StartNEVOServer() {
  try {
    if (!tyk::environment::os_version::is_windows7_sp1_or_greater()) {
      tyk::log::write_format(2, &kTag, L"StartNEVOServer - NEVO server not started, system older then WIN7 SP1");
      return false;
    }
    std::shared_ptr<IPluginManager> manager = GetPluginManager();
    if (!manager) {
      tyk::log::write_format(7, &kTag, L"StartNEVOServer - Unable to get pointer to IPluginManager interface");
      return false;
    }
    if (manager->Find(INEVOServer::plugin_name)) {
      tyk::log::write_format(5, &kTag, L"StartNEVOServer - NEVOServer already started");
      return false;
    }
    std::shared_ptr<NEVOServer> server;
    try {
      // Only a failed allocation gets its own message here; other exceptions reach the outer
      // handler.
      server = std::make_shared<NEVOServer>();
    } catch (const std::bad_alloc&) {
      tyk::log::write_format(7, &kTag, L"StartNEVOServer - Unable to create instance of NEVOServer object");
      return false;
    }
    manager->Register(server);
    return server->Start();
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"StartNEVOServer - exception: %hs", e.what());
    return false;
  }
}

}  // namespace tyk::standalone
