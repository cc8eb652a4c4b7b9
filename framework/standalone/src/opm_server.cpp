/*
 * OPMServer builds its parts in order through the factory interfaces it derives from: a PpProvider
 * for the short product id, a notify limiter seeded from config.def, an event routing server with
 * a network watcher, and a syncer writing to the program's setup folder. If any step fails or
 * throws, Start undoes the parts already built through StopInternal. StartOPMServer registers the
 * server only once Start has succeeded. A ConfigUpdated callback on the Kelvaran client reloads
 * the limiter rules. limiterLock_ guards the limiter between that reload, Start and StopInternal.
 */
#include "standalone/opm_server.h"

#include <windows.h>

#include <exception>
#include <utility>
#include <vector>

#include "exceptions/exceptions.h"
#include "log/log.h"
#include "standalone/kelvaran_client_plugin.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/pp_provider.h"
#include "standalone/product_params_provider.h"
#include "standalone/settings_svc.h"
#include "standalone/standalone_logger.h"
#include "utils/base64.h"
#include "utils/files.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

constexpr tyk::log::area_tag kTag("OPM");
constexpr wchar_t kSettingBase[] = L"zedef://config/NotifyLimit/setting_base";
constexpr wchar_t kSetting[] = L"zedef://config/NotifyLimit/setting";
constexpr wchar_t kSignatureOff[] = L"opmsigoff";

template <class... A>
void Log(int level, const wchar_t* format, A... arguments) {
  tyk::log::write_format(level, &kTag, format, arguments...);
}

// Runs one release of the stop; a failure is logged and the next release still runs.
template <class F>
void Release(const wchar_t* done, F release) {
  try {
    // A true result means a part was released, which is logged. A false result means that part was
    // never there, and nothing is logged.
    if (release()) Log(2, done);
  } catch (const std::exception& e) {
    Log(7, L"OPMServer::Stop - Unable to unregister RPC handlers - error %hs", e.what());
  } catch (...) {
    Log(7, L"OPMServer::Stop - Unable to unregister RPC handlers");
  }
}

}  // namespace

OPMServer::OPMServer() = default;

OPMServer::~OPMServer() { StopInternal(); }

// A failure reported by a part and an exception thrown by one both unwind through StopInternal.
// The exception is then rethrown to the caller.
bool OPMServer::Start() {
  try {
    if (StartParts()) return true;
  } catch (...) {
    StopInternal();
    throw;
  }
  StopInternal();
  return false;
}

bool OPMServer::StartParts() {
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  std::shared_ptr<IPaths> paths = GetPlugin<IPaths>(manager);
  if (!paths) {
    Log(7, L"OPMServer::Start - Could not retrieve IPaths interface pointer - OPM startup aborted");
    return false;
  }
  std::shared_ptr<IProductParamsProvider> product = GetPlugin<IProductParamsProvider>(manager);
  if (!product) {
    Log(7, L"OPMServer::Start - Could not retrieve IProductParamsProvider interface pointer - OPM startup aborted");
    return false;
  }

  try {
    provider_ = std::make_shared<PpProvider>(product->GetShortProductId());
    if (!provider_->IsRegistered()) {
      provider_->RegisterHandlers();
      provider_->SetRegistered();
    }
  } catch (const tyk::exceptions::detail::base& e) {
    Log(7, L"OPMServer::Start - Unable to initialize pp_provider: %hs - - OPM startup aborted", e.what());
    return false;
  }

  logger_ = std::make_shared<StandaloneLogger>(L"opm.log");
  // One engine logger, writing opm.log, is shared by the limiter, the watcher, the server and the
  // syncer.
  const std::shared_ptr<tyk::log::ILogger>& engineLogger = logger_->logger();

  try {
    // The limiter is published under limiterLock_ because ReloadNotifyLimiter and StopInternal
    // read it or take it under that lock.
    auto limiter = static_cast<tyk::notifyLimiter::notify_limiter_service_factory&>(*this).create(engineLogger);
    {
      std::lock_guard hold(limiterLock_);
      limiter_ = std::move(limiter);
    }
    limiter_->set_initial_cfg_data(GetNotifyLimiterDataFromConfig());
  } catch (const tyk::exceptions::detail::base& e) {
    Log(7, L"OPMServer::Start - Unable to create and initialize notify limiter: %hs - OPM startup aborted", e.what());
    return false;
  }

  try {
    std::unique_ptr<tyk::opm::opm_network_watcher_intf> watcher =
        static_cast<tyk::opm::opm_nevo_factory&>(*this).create(engineLogger, false);
    // A missing watcher is only logged; the server is still created and given the null watcher.
    if (!watcher) Log(7, L"OPMServer::Start - Unable to create NEVO network watcher");
    std::unique_ptr<tyk::opm::interprocess::opm_event_routing_server_intf> server;
    static_cast<tyk::opm::interprocess::opm_event_routing_server_factory&>(*this).create(
        server, to_wide(product->GetShortProductId()), product->GetProductCode(), std::move(watcher), engineLogger);
    server_ = std::move(server);
  } catch (const std::exception& e) {
    Log(7, L"OPMServer::Start - Unable to create and start OPM server: %hs - - OPM startup aborted", e.what());
    return false;
  }

  try {
    tyk::opm::opm_kelvaran_syncer_settings settings;
    // An empty URL here means no server is configured for the channel; see GetKelvaranUrl.
    settings.server_url = GetKelvaranUrl();
    settings.destination_folder = tyk::files::path_combine_trimmed(paths->GetProgramFolder(), L"setup");
    syncer_ = static_cast<tyk::opm::opm_kelvaran_syncer_factory&>(*this).create(settings, server_, engineLogger);
    syncer_->start();
    // Only the presence of the opmsigoff value under the product's HKLM key is checked, not its
    // data. load(false) is then called once, after start().
    if (tyk::registry::exists(HKEY_LOCAL_MACHINE, product->GetRegistryKey(), kSignatureOff)) {
      Log(5, L"OPMServer::Start - %s is set: the stored OPM data is loaded without its signature check",
          kSignatureOff);
      syncer_->load(false);
    }
  } catch (const std::exception& e) {
    Log(7, L"OPMServer::Start - Unable to create and start OPM syncer: %hs - OPM startup aborted", e.what());
    return false;
  }

  // Without a registered Kelvaran client, Start returns false and StopInternal undoes the parts
  // built so far.
  std::shared_ptr<IKelvaranClient> client = GetPlugin<IKelvaranClient>(manager);
  if (!client) {
    Log(7, L"OPMServer::Start - Unable to register Kelvaran ConfigUpdated callback - OPM startup aborted");
    return false;
  }
  // The callback holds only a weak reference: once the server is gone it does nothing, and it
  // never keeps the server alive itself. weak_from_this needs the server to be owned by a
  // shared_ptr, as StartOPMServer ensures.
  configRegistration_ = client->RegisterConfigUpdatedCallback([self = weak_from_this()] {
    if (std::shared_ptr<OPMServer> server = self.lock()) server->ReloadNotifyLimiter();
  });
  return true;
}

// Reads the rules before taking limiterLock_, so the settings lookup runs without holding the
// lock. The check made under the lock then catches a limiter that StopInternal has already taken.
void OPMServer::ReloadNotifyLimiter() {
  Log(2, L"OPMServer::Start - Config.def change detected, reloading campaign data");
  try {
    const std::string rules = GetNotifyLimiterDataFromConfig();
    std::lock_guard hold(limiterLock_);
    // Stopped meanwhile: nothing to reload.
    if (!limiter_) return;
    limiter_->set_initial_cfg_data(rules);
  } catch (const std::exception& e) {
    Log(7, L"OPMServer::Start - Unable to reload campaign data: %hs", e.what());
    return;
  }
  Log(2, L"OPMServer::Start - Campaign data successfully updated");
}

// Forwards the event name to the routing server. Before Start has built the server, or after Stop,
// it only logs.
void OPMServer::SetEvent(const std::string& name) {
  if (!server_) {
    Log(7, L"OPMServer::SetEvent - OPM server instance does not exists");
    return;
  }
  server_->set_event(name);
}

void OPMServer::Stop() { StopInternal(); }

// The registration ends first, so no later configuration update reaches the parts.
void OPMServer::StopInternal() {
  configRegistration_.reset();
  // Parts are released in this order: syncer, server, limiter, logger, provider. The syncer is
  // stopped before the server it was created with is released.
  Release(L"OPMServer::Stop - OPM syncer stopped", [&] {
    if (!syncer_) return false;
    syncer_->stop();
    syncer_.reset();
    return true;
  });
  Release(L"OPMServer::Stop - OPM server released", [&] { return std::exchange(server_, nullptr) != nullptr; });
  Release(L"OPMServer::Stop - notify limiter released", [&] {
    std::unique_ptr<tyk::notifyLimiter::notify_limiter_service_intf> limiter;
    {
      std::lock_guard hold(limiterLock_);
      // The limiter is moved out under the lock but destroyed after the lock is released, when the
      // lambda returns.
      limiter = std::move(limiter_);
    }
    return limiter != nullptr;
  });
  Release(L"OPMServer::Stop - OPM logger released", [&] { return std::exchange(logger_, nullptr) != nullptr; });
  Release(L"OPMServer::Stop - pp_provider released", [&] { return std::exchange(provider_, nullptr) != nullptr; });
}

std::wstring OPMServer::GetKelvaranUrl() {
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager());
  if (!settings) {
    Log(7, L"OPMServer::GetKelvaranUrl - Could not retrieve ISettingsSvc interface pointer");
    return {};
  }
  std::wstring url = ChannelServerUrl(
      *settings, kTag,
      L"OPMServer::GetKelvaranUrlL - Could not retrieve Kelvaran backend URL for versionType %s, using default URL",
      L"OPMServer::GetKelvaranUrl - Could not retrieve Kelvaran backend URL for versionType %s, using none");
  // The "none" fallback becomes an empty string, so the syncer settings never carry that literal.
  if (url == L"none") url.clear();
  return url;
}

// Prefers setting_base, decoded from base64 into raw bytes. Only when that value is unreadable,
// empty or "none" does it read setting and convert its wide text to narrow. An empty result means
// no rules were found.
std::string OPMServer::GetNotifyLimiterDataFromConfig() {
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager());
  if (!settings) {
    Log(7, L"OPMServer::GetNotifyLimiterDataFromConfig - Unable to retrieve pointer to ISettingsSvc interface");
    return {};
  }
  std::wstring text;
  if (settings->GetString(kSettingBase, text) == 0 && !text.empty() && text != L"none") {
    const std::vector<uint8_t> rules = tyk::base64::decode(text);
    return std::string(rules.begin(), rules.end());
  }
  text.clear();
  if (const int32_t status = settings->GetString(kSetting, text); status != 0) {
    Log(7,
        L"OPMServer::GetNotifyLimiterDataFromConfig - Unable to retrieve Notify limiter configuration data from "
        L"config.def: 0x%08x",
        static_cast<unsigned>(status));
    return {};
  }
  if (text.empty() || text == L"none") {
    Log(5,
        L"OPMServer::GetNotifyLimiterDataFromConfig - Notify limiter configuration data empty, no configuration "
        L"loaded");
    return {};
  }
  return to_narrow(text);
}

// Start runs before registration, so a server that failed to start is never reachable through
// IOPMServer, and StopOPMServer then finds nothing to stop.
bool StartOPMServer() {
  try {
    auto server = std::make_shared<OPMServer>();
    if (!server->Start()) return false;
    GetPluginManager()->Register(server);
    Log(2, L"StartOPMServer - OPMServer successfully started");
    return true;
  } catch (const std::exception& e) {
    Log(7, L"StartOPMServer - exception: %hs", e.what());
  } catch (...) {
    Log(7, L"StartOPMServer - exception");
  }
  return false;
}

// Stops the parts of the registered IOPMServer; the object itself stays registered.
void StopOPMServer() {
  try {
    std::shared_ptr<IOPMServer> server = GetPlugin<IOPMServer>(GetPluginManager());
    if (!server) {
      Log(2, L"StopOPMServer - Unable to Get IOPMServer pointer - nothing to stop");
      return;
    }
    server->Stop();
  } catch (const std::exception& e) {
    Log(7, L"StopOPMServer - exception: %hs", e.what());
  }
}

}  // namespace tyk::standalone
