// Interim: no messaging engine yet. The server starts and stops only the
// product-parameters provider, as the real server's start and stop do.
#include "opm_server.h"

#include <exception>
#include <memory>

#include "exceptions/exceptions.h"
#include "interim_log.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/pp_provider.h"
#include "standalone/product_params_provider.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("OPM");

// Plug-in that holds the product-parameters provider; destroying it releases the provider just as
// Stop does.
class OPMServer final : public IOPMServer {
 public:
  ~OPMServer() override { StopInternal(); }

  std::wstring GetName() override { return plugin_name; }

  // A missing IPaths or IProductParamsProvider plug-in ends the start with false before any
  // provider is made.
  bool Start() {
    std::shared_ptr<IPluginManager> manager = GetPluginManager();
    if (!GetPlugin<IPaths>(manager)) {
      TYK_LOG(7, &g_tag, L"OPMServer::Start - Could not retrieve IPaths interface pointer - OPM startup aborted");
      return false;
    }
    std::shared_ptr<IProductParamsProvider> product = GetPlugin<IProductParamsProvider>(manager);
    if (!product) {
      TYK_LOG(7, &g_tag,
              L"OPMServer::Start - Could not retrieve IProductParamsProvider interface pointer - OPM startup aborted");
      return false;
    }
    try {
      provider_ = std::make_shared<PpProvider>(product->GetShortProductId());
      // Handlers are registered and marked only when the provider does not already report them as
      // registered.
      if (!provider_->IsRegistered()) {
        provider_->RegisterHandlers();
        provider_->SetRegistered();
        KQ_INTERIM_LOG(&g_tag, L"OPMServer::Start - pp_provider registered");
      }
    } catch (const tyk::exceptions::detail::base& e) {
      TYK_LOG(7, &g_tag, L"OPMServer::Start - Unable to initialize pp_provider: %hs - - OPM startup aborted", e.what());
      StopInternal();
      return false;
    }
    return true;
  }

  void Stop() override {
    StopInternal();
    KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::OPMServer::Stop");
  }

 private:
  // The provider's handlers end with it.
  void StopInternal() {
    // Both catch clauses keep any exception from releasing the provider out of Stop and the
    // destructor.
    try {
      provider_.reset();
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"OPMServer::Stop - Unable to unregister RPC handlers - error %hs", e.what());
    } catch (...) {
      TYK_LOG(7, &g_tag, L"OPMServer::Stop - Unable to unregister RPC handlers");
    }
  }

  std::shared_ptr<PpProvider> provider_;
};

}  // namespace

void StartOPMServer() {
  KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::StartOPMServer");
  try {
    auto server = std::make_shared<OPMServer>();
    // Only a server whose Start succeeded is registered, so after a failed start StopOPMServer
    // finds nothing and logs that at level 2.
    if (server->Start()) GetPluginManager()->Register(server);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::StartOPMServer exception: %hs", e.what());
  }
}

void StopOPMServer() {
  try {
    std::shared_ptr<IOPMServer> server = GetPlugin<IOPMServer>(GetPluginManager());
    if (!server) {
      TYK_LOG(2, &g_tag, L"StopOPMServer - Unable to Get IOPMServer pointer - nothing to stop");
      return;
    }
    // The server stays registered after Stop; only its provider is released.
    server->Stop();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::StopOPMServer exception: %hs", e.what());
  }
}

}  // namespace tyk::standalone
