// A remote-configuration syncer keeps one configuration file up to date: on the schedule
// the server's time-to-live sets (plus a random spread) it posts the client's parameters,
// checks the signature of the file that comes back, puts it in place through "<file>.new",
// records its identity in the state file and tells its owner (callback, then the event
// "app.kelvaran.Update.Done"). Without internet it waits; while no server answers or the
// update is off it backs off, 3600 s doubling up to a day. In installer mode the installer
// refreshes the file instead.
//
// Runs happen on the default task processor; UpdateNow and the queries on the caller's
// thread. One update at a time (the update lock). The callbacks and their context may be
// replaced or cleared while a run reads them.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "network_connectivity.h"
#include "proxy_settings.h"
#include "scheduling_params.h"
#include "syncer_settings.h"
#include "tasklib/task.h"

namespace com::zentu::ipm {
class ClientParameters;
}

namespace tyk::kelvaransync {

struct DownloadedConfig;

// Callbacks get the owner's context first; a code of 0 is success.
using UpdateNotifyCallback = uint32_t (*)(void* context);  // its code is not looked at
using GpbParamsCallback = uint32_t (*)(void* context, com::zentu::ipm::ClientParameters* message);
using UrlParamsCallback = uint32_t (*)(void* context, std::string* parameters);

// The built-in remote-configuration host: zedef://servers/Kelvaran/KelvaranDefaultURL when
// the default configuration has it, else a host of our own under ".example".
std::wstring DefaultServer();

class IKelvaranSyncer {
 public:
  // Stops the syncer first.
  virtual ~IKelvaranSyncer() = default;
  // Download mode. server: a host name (with port and path when needed), "none" for no
  // update, empty for nothing to download. encoding: 0 the bytes as they are, 1 Base64.
  virtual void InitWithUrlParams(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                                 UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                 const tyk::http::ProxySettings* proxy, void* context) = 0;
  virtual void InitWithClientParameters(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                                        UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                        const tyk::http::ProxySettings* proxy, void* context) = 0;
  virtual void InitForInstaller(const std::wstring& server, const std::wstring& configPath,
                                UpdateNotifyCallback notify, void* context) = 0;
  // Starts the repetitive update task (after an initialisation).
  virtual void StartSyncer() = 0;
  // Cancels the task and waits for a run in progress; clears the callbacks. Again: nothing.
  virtual void StopSyncer() = 0;
  // Whether the stored next-update time has passed.
  virtual bool ShouldUpdateConfig() = 0;
  // scheduleOnly: the next run is due now (true at once). Otherwise an update now: false
  // without internet or when no new file came.
  virtual bool UpdateNow(int32_t ignored, bool scheduleOnly) = 0;
  // Whether a file was applied since construction.
  virtual bool IsConfigUpdated() = 0;
  virtual void SetEncodingMethod(int32_t encoding) = 0;
  // "ConfigVersion" of the state file (0 when absent).
  virtual int32_t GetConfigVersion() = 0;
  // Cut the trailing 144-byte signature block before the file is written.
  virtual void SetStripSignature(bool strip) = 0;
};

class KelvaranSyncer final : public IKelvaranSyncer, public tyk::log::logging_base {
 public:
  // main: the module's main syncer (server re-read before every run, the on/off setting,
  // the default host tried once). A null logger means the process logger.
  KelvaranSyncer(bool main, std::shared_ptr<NetworkConnectivity> connectivity,
                 std::shared_ptr<tyk::log::ILogger> logger);
  ~KelvaranSyncer() override;
  KelvaranSyncer(const KelvaranSyncer&) = delete;
  KelvaranSyncer& operator=(const KelvaranSyncer&) = delete;

  void InitWithUrlParams(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                         UpdateNotifyCallback notify, UrlParamsCallback parameters,
                         const tyk::http::ProxySettings* proxy, void* context) override;
  void InitWithClientParameters(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                                UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                const tyk::http::ProxySettings* proxy, void* context) override;
  void InitForInstaller(const std::wstring& server, const std::wstring& configPath, UpdateNotifyCallback notify,
                        void* context) override;
  void StartSyncer() override;
  void StopSyncer() override;
  bool ShouldUpdateConfig() override;
  bool UpdateNow(int32_t ignored, bool scheduleOnly) override;
  bool IsConfigUpdated() override { return configUpdated_.load(); }
  void SetEncodingMethod(int32_t encoding) override { encoding_.store(encoding); }
  int32_t GetConfigVersion() override;
  void SetStripSignature(bool strip) override { stripSignature_.store(strip); }

  // The state file (a copy: it is its path).
  KelvaranSyncerSettings Settings() const { return settings_; }

 private:
  void InitDownload(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                    UpdateNotifyCallback notify, const tyk::http::ProxySettings* proxy, void* context);
  void AttachState(const std::wstring& configPath);
  struct RunGate;
  // Cancels the task and waits for a run in progress; false when there was no task.
  bool EndTask(bool log);
  // The task's function: always true.
  bool Run();
  void RunOnce();
  bool Update(int32_t& ttl, int32_t& spread);
  bool InstallerUpdate();
  // Writes the verified file beside the old one and moves it over it; false (the old file
  // kept, no ".new" left) when it cannot.
  bool ReplaceConfigFile(std::vector<uint8_t> bytes);
  // Removes the ".new" file a store cut short left behind.
  void RemoveUnfinishedFile();
  // Whether the file on disk is one that needs no early update.
  bool ConfigFileIsGenuine();
  void ScheduleNextUpdate(bool result, int32_t ttl, int32_t spread);
  void SetNextUpdate(int64_t t);
  int32_t TakePostponeInterval();
  void ResetPostponeInterval();
  // A 32-bit state value; one beyond 32 bits is logged and gives the default.
  int32_t ReadInt32(const wchar_t* key, int32_t fallback);
  void RefreshMainServer();
  std::wstring Server();
  std::wstring ConfigPath();
  // Waits 3 s unless the run is cancelled meanwhile (then canceled_exception).
  void PauseBeforeNotifying();
  template <class... A>
  void Log(int level, const wchar_t* format, A... arguments) const;

  std::mutex fieldsLock_;  // server and paths, read by runs while an initialisation writes
  std::wstring server_;
  std::wstring configPath_;
  std::wstring configFileName_;
  std::atomic<bool> stripSignature_{false};
  std::atomic<int32_t> encoding_{0};
  std::shared_ptr<const tyk::http::ProxySettings> proxy_;
  std::atomic<void*> context_{nullptr};
  std::atomic<GpbParamsCallback> gpbCallback_{nullptr};
  std::atomic<UrlParamsCallback> urlCallback_{nullptr};
  std::atomic<UpdateNotifyCallback> notifyCallback_{nullptr};
  std::atomic<bool> configUpdated_{false};
  const bool main_;
  std::atomic<bool> installerMode_{false};
  KelvaranSyncerSettings settings_;
  std::shared_ptr<NetworkConnectivity> connectivity_;
  std::recursive_mutex updateLock_;
  std::mutex taskLock_;  // the task and its gate
  tyk::tasklib::task<bool> updateTask_;
  std::shared_ptr<RunGate> gate_;
  std::shared_ptr<RunGate> lingering_;  // of a run that outlasted its stop
  std::shared_ptr<ConfigUpdaterSchedulingParams> schedule_;
};

}  // namespace tyk::kelvaransync
