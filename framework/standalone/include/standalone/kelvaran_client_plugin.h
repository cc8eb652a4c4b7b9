// The remote-configuration client, plug-in "KelvaranClient": it starts the main syncer of
// the remote-configuration module for config.def in the program's "setup" folder, with
// the server the installation's channel names, fills each request with the product's
// parameters, and after an update has the settings reload the file, tells the user
// interface ("app.Kelvaran.ConfigUpdated"), the telemetry reporter and every registered
// callback. Start and Stop run on the service thread; the callbacks on the syncer's.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "standalone/kelvaran_client.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_svc.h"
#include "tyk/log/area_tag.h"

namespace com::zentu::ipm {
class ClientParameters;
}

namespace tyk::kelvaransync {
class IKelvaranSyncModule;
}

namespace tyk::standalone {

class KelvaranClient final : public IKelvaranClient {
 public:
  // parameterNames: the URL keys of the client parameters each request carries ("p_osv").
  explicit KelvaranClient(std::vector<std::string> parameterNames);
  // Stops the syncer when it still runs.
  ~KelvaranClient() override;
  KelvaranClient(const KelvaranClient&) = delete;
  KelvaranClient& operator=(const KelvaranClient&) = delete;

  std::wstring GetName() override { return plugin_name; }
  // True when the main syncer was initialised and started; false when started already,
  // without config path, settings or server ("none"), or when the module refused.
  bool Start() override;
  void Stop() override;
  std::wstring& GetConfigName(std::wstring& name) override;
  int32_t GetConfigVersion() override;
  int32_t GetConfigId() override;
  std::shared_ptr<void> RegisterConfigUpdatedCallback(std::function<void()> callback) override;

  // The remote-configuration module (acquired on first use; lives until the process
  // ends). tyk::exceptions::error when it is not available.
  static tyk::kelvaransync::IKelvaranSyncModule* GetSyncModule();

  // The syncer's callbacks (context: the client). Fill the message with the parameters
  // (0, else an error code) and reload and announce the new file (0, else an error code).
  static uint32_t getParamCallback(void* context, com::zentu::ipm::ClientParameters* message);
  static uint32_t updateNotifyCallback(void* context);

 private:
  using Callbacks = std::unordered_map<uint32_t, std::function<void()>>;

  void StopInternal();
  void NotifyAboutConfigUpdate();

  const std::vector<std::string> parameterNames_;
  bool started_ = false;
  std::shared_ptr<IRpcSvc> rpc_;
  std::shared_ptr<Callbacks> callbacks_;
  std::shared_ptr<std::recursive_mutex> lock_;
};

// The remote-configuration server of the installation's channel: KelvaranURL for the
// release and beta version types (a failed read logs `releaseMissing` and gives the
// built-in host), KelvaranURLInternal for the others (a failed read logs
// `internalMissing` and gives "none"). Both formats take the version type.
std::wstring ChannelServerUrl(ISettingsSvc& settings, const tyk::log::area_tag& tag, const wchar_t* releaseMissing,
                              const wchar_t* internalMissing);

// Creates the client with the names, registers it as "KelvaranClient" and starts it: the
// result of Start (the plug-in stays registered when it fails).
bool StartKelvaranClient(std::vector<std::string>&& parameterNames);

}  // namespace tyk::standalone
