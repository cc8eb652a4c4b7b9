// The remote-configuration module: the one object of the process through which remote
// configuration is used. It owns the main syncer (config.def, driven by the client
// plug-in "KelvaranClient"), creates further syncers for other files on request, forwards
// the schedule and status operations to the main syncer and joins the A/B-test tags of
// all syncers. It is compiled into the program and reached through its module-interface
// instance:
//
//   tyk::kelvaransync::IKelvaranSyncModule* module = tyk::kelvaransync::detail::kelvaran_sync_module();
//   module->InitMainSyncerWithGpbParams(server, path, notify, fill, nullptr, context, nullptr, 0);
//   module->StartSyncer();
//
// The module object lives until the process ends (at-exit order 201018). Any thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kelvaran_syncer.h"
#include "mi/module.h"
#include "tyk/mi/exportable.h"
#include "tyk/mi/module_lifetime.h"
#include "utils/recursive_shared_mutex.h"

namespace tyk::kelvaransync {

class IKelvaranSyncModule : public virtual tyk::mi::IModule,
                            public virtual tyk::mi::IExportable,
                            public virtual tyk::mi::InterfaceObjectReference {
 public:
  // Replace the main syncer (the previous one is stopped and destroyed) and initialise the
  // new one; what its initialisation throws passes, the new syncer staying in place.
  virtual void InitMainSyncerWithUrlParams(const std::wstring& server, const std::wstring& configPath,
                                           UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                           const tyk::http::ProxySettings* proxy, void* context,
                                           std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) = 0;
  virtual void InitMainSyncerWithGpbParams(const std::wstring& server, const std::wstring& configPath,
                                           UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                           const tyk::http::ProxySettings* proxy, void* context,
                                           std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) = 0;
  virtual void InitMainSyncerWithInstallerUpdate(const std::wstring& server, const std::wstring& configPath,
                                                 UpdateNotifyCallback notify, void* context,
                                                 std::shared_ptr<tyk::log::ILogger> logger) = 0;
  // A further syncer, owned by the caller; the module never starts or stops it.
  virtual std::shared_ptr<IKelvaranSyncer> CreateSyncerWithUrlParams(
      const std::wstring& server, const std::wstring& configPath, UpdateNotifyCallback notify,
      UrlParamsCallback parameters, const tyk::http::ProxySettings* proxy, void* context,
      std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) = 0;
  virtual std::shared_ptr<IKelvaranSyncer> CreateSyncerWithGpbParams(
      const std::wstring& server, const std::wstring& configPath, UpdateNotifyCallback notify,
      GpbParamsCallback parameters, const tyk::http::ProxySettings* proxy, void* context,
      std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) = 0;
  // The main syncer's operations. Without one: StartSyncer, ShouldUpdateConfig,
  // GetConfigVersion and GetSettings throw tyk::exceptions::error "main syncer not
  // initialized"; StopSyncer and IsConfigUpdated do nothing (false); UpdateNow is false.
  virtual void StartSyncer() = 0;
  virtual void StopSyncer() = 0;
  virtual bool ShouldUpdateConfig() = 0;
  virtual bool UpdateNow(int32_t ignored, bool scheduleOnly) = 0;
  virtual bool IsConfigUpdated() = 0;
  virtual int32_t GetConfigVersion() = 0;
  // The "ABTests" of the main syncer, then those of the live further syncers not there yet,
  // joined by ",".
  virtual std::wstring GetABTests() = 0;
  // The main syncer's state file ("ConfigName", "ConfigVersion", "ConfigId", ...).
  virtual KelvaranSyncerSettings GetSettings() = 0;
};

namespace detail {

// The module has no library of its own; the name only says where it could live.
struct KelvaranSyncLibraryDescriptor {
  static constexpr const char* name = "tykremotecfg.dll";
};

// The process-wide module object, made on first use and registered with the process-wide
// module lifetime; tyk::lifetime::object_already_destroyed after it ended at exit.
std::shared_ptr<IKelvaranSyncModule> AcquireKelvaranSyncModule();
// The process-wide lifetime object of the in-process modules.
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The module of the process-wide holder, acquired on first use; tyk::exceptions::error
// when there is none (its creation failed, or it ended at exit).
IKelvaranSyncModule* kelvaran_sync_module();
// Whether the holder reports the module as loaded as a library, and its unload.
bool kelvaran_sync_module_loaded();
bool unload_kelvaran_sync_module();

}  // namespace detail

class KelvaranSyncModule final : public tyk::mi::Module<IKelvaranSyncModule> {
 public:
  // Creates the connectivity gate and attaches the common library.
  KelvaranSyncModule();
  ~KelvaranSyncModule() override;

  void InitMainSyncerWithUrlParams(const std::wstring& server, const std::wstring& configPath,
                                   UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                   const tyk::http::ProxySettings* proxy, void* context,
                                   std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) override;
  void InitMainSyncerWithGpbParams(const std::wstring& server, const std::wstring& configPath,
                                   UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                   const tyk::http::ProxySettings* proxy, void* context,
                                   std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) override;
  void InitMainSyncerWithInstallerUpdate(const std::wstring& server, const std::wstring& configPath,
                                         UpdateNotifyCallback notify, void* context,
                                         std::shared_ptr<tyk::log::ILogger> logger) override;
  std::shared_ptr<IKelvaranSyncer> CreateSyncerWithUrlParams(const std::wstring& server,
                                                             const std::wstring& configPath,
                                                             UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                                             const tyk::http::ProxySettings* proxy, void* context,
                                                             std::shared_ptr<tyk::log::ILogger> logger,
                                                             int32_t encoding) override;
  std::shared_ptr<IKelvaranSyncer> CreateSyncerWithGpbParams(const std::wstring& server,
                                                             const std::wstring& configPath,
                                                             UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                                             const tyk::http::ProxySettings* proxy, void* context,
                                                             std::shared_ptr<tyk::log::ILogger> logger,
                                                             int32_t encoding) override;
  void StartSyncer() override;
  void StopSyncer() override;
  bool ShouldUpdateConfig() override;
  bool UpdateNow(int32_t ignored, bool scheduleOnly) override;
  bool IsConfigUpdated() override;
  int32_t GetConfigVersion() override;
  std::wstring GetABTests() override;
  KelvaranSyncerSettings GetSettings() override;

 private:
  // Under the exclusive lock: a new main syncer, initialised by `init`.
  template <class Init>
  void ReplaceMainSyncer(std::shared_ptr<tyk::log::ILogger> logger, Init init);
  // A further syncer, initialised by `init`, listed under the exclusive lock.
  template <class Init>
  std::shared_ptr<IKelvaranSyncer> AddSyncer(std::shared_ptr<tyk::log::ILogger> logger, Init init);
  KelvaranSyncer& RequireMainSyncer();

  std::shared_ptr<NetworkConnectivity> connectivity_;
  tyk::threading::recursive_shared_mutex lock_;
  std::unique_ptr<KelvaranSyncer> mainSyncer_;
  std::vector<std::weak_ptr<KelvaranSyncer>> additionalSyncers_;  // in creation order, under lock_
};

}  // namespace tyk::kelvaransync
