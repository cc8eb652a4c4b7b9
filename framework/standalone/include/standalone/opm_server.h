// The messaging server plug-in "OPM": assembles the service side of in-product messaging
// when the service runs (the notify limiter, the network watcher, the messaging server
// with its engine, the campaign definition sync and the product-parameters provider, with
// the log file "opm.log"), re-reads the notify-limit rules after every remote
// configuration update, and releases it all on Stop. It is registered only after a
// successful start.
//
// Start and the hooks run on the service's threads, the configuration callback on the
// remote-configuration syncer's; the limiter's lock keeps that callback away from a
// limiter being released.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "notify_limiter/notify_limter_service.h"
#include "opm_collector/opm_kelvaran_syncer.h"
#include "opm_event_routing/opm_event_routing_server.h"
#include "opm_nevo/opm_nevo.h"
#include "standalone/library.h"

namespace tyk::standalone {

class PpProvider;
class StandaloneLogger;

class IOPMServer : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"OPM";
  virtual bool Start() = 0;
  virtual void SetEvent(const std::string& name) = 0;
  virtual void Stop() = 0;
};

class OPMServer final : public IOPMServer,
                        public std::enable_shared_from_this<OPMServer>,
                        private tyk::opm::opm_nevo_factory,
                        private tyk::opm::opm_kelvaran_syncer_factory,
                        private tyk::opm::interprocess::opm_event_routing_server_factory,
                        private tyk::notifyLimiter::notify_limiter_service_factory {
 public:
  OPMServer();
  // Stops what still runs.
  ~OPMServer() override;
  OPMServer(const OPMServer&) = delete;
  OPMServer& operator=(const OPMServer&) = delete;

  std::wstring GetName() override { return plugin_name; }
  // Builds and starts every part; false (logged, every part built released again) when
  // one cannot be. The configuration callback reaches the object only while a shared
  // owner holds it.
  bool Start() override;
  void SetEvent(const std::string& name) override;
  // Ends the configuration callback and releases every part; again: nothing.
  void Stop() override;

  // The server of the campaign definitions: by the installation's version type, empty
  // for "none".
  std::wstring GetKelvaranUrl();
  // The notify-limit rules text of the default configuration ("setting_base" in Base64
  // before "setting"); empty for none.
  std::string GetNotifyLimiterDataFromConfig();

 private:
  bool StartParts();
  void StopInternal();
  void ReloadNotifyLimiter();

  std::shared_ptr<void> configRegistration_;
  std::shared_ptr<PpProvider> provider_;
  std::shared_ptr<StandaloneLogger> logger_;
  std::shared_ptr<tyk::opm::interprocess::opm_event_routing_server_intf> server_;
  std::unique_ptr<tyk::opm::opm_kelvaran_syncer_intf> syncer_;
  std::mutex limiterLock_;  // the limiter against the configuration callback
  std::unique_ptr<tyk::notifyLimiter::notify_limiter_service_intf> limiter_;
};

// The service's run hook: a new server, started, and registered as "OPM" when its start
// succeeds. Never throws.
bool StartOPMServer();
// The service's stop hook: stops the registered server (it stays registered). Never throws.
void StopOPMServer();

}  // namespace tyk::standalone
