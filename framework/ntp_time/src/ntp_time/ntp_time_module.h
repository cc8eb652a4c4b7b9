// The network-time module: a clock of the process that does not depend on the machine's
// clock setting. It asks the NTP servers of the setting "NtpHostNames" for the time, keeps
// one reference pair {network time, steady-clock reading} and answers "now" as that time
// advanced by the steady clock. It synchronises by itself on the first report of internet
// connectivity or the first request for the time, and again whenever asked. Compiled into
// the program and reached through its module-interface instance:
//
//   int64_t now = 0;
//   tyk::ntp_time::GetNtpTimeModule()->GetTime(now, true);  // 100-ns units since 1970 UTC
//
// The module object lives until the process ends (at-exit order 201015). Any thread.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "mi/module.h"
#include "network_connectivity.h"
#include "tasklib/task.h"
#include "tyk/mi/exportable.h"
#include "tyk/mi/module_lifetime.h"
#include "utils/recursive_shared_mutex.h"

namespace tyk::ntp_time {

class INtpTimeModule : public virtual tyk::mi::IModule,
                       public virtual tyk::mi::IExportable,
                       public virtual tyk::mi::InterfaceObjectReference {
 public:
  // Now, in 100-ns units since 1970-01-01 00:00:00 UTC, into `time` (also returned).
  // Before any synchronisation: with synchronizeIfNeeded one synchronisation runs first
  // (its failure reaches the caller), without it tyk::exceptions::error 1398. A time
  // outside 2020-01-01 ... 2036-01-01: tyk::exceptions::error 1398.
  virtual int64_t& GetTime(int64_t& time, bool synchronizeIfNeeded) = 0;
  // GetTime in whole seconds.
  virtual int64_t GetTimeSeconds(bool synchronizeIfNeeded) = 0;
  // Starts a synchronisation unless one runs. async: returns at once, a failure is told to
  // nobody; otherwise waits for the run (a running one included) and throws its failure:
  // tyk::exceptions::error 5035 without internet, 1398 when no server gave a valid time,
  // 1901 for a host list without hosts, else the last host's Winsock or resolution error.
  virtual void synchronize(bool async) = 0;
};

// The module of the process (acquired on first use; the pointer stays good until the exit
// sweep). tyk::exceptions::error when it is not available (its creation failed, or it
// ended at exit).
INtpTimeModule* GetNtpTimeModule();

namespace detail {

// The module has no library of its own; the name only says where it could live.
struct NtpTimeLibraryDescriptor {
  static constexpr const char* name = "tykclock.dll";
};

// The process-wide module object, made on first use and registered with the process-wide
// module lifetime; tyk::lifetime::object_already_destroyed after it ended at exit.
std::shared_ptr<INtpTimeModule> AcquireNtpTimeModule();
// The process-wide lifetime object of the in-process modules.
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
// The module-interface holder's unload: false, there is no library to unload.
bool unload_ntp_time_module();

class NtpTimeModule final : public tyk::mi::Module<INtpTimeModule> {
 public:
  NtpTimeModule();
  // Waits for a running synchronisation.
  ~NtpTimeModule() override;

  int64_t& GetTime(int64_t& time, bool synchronizeIfNeeded) override;
  int64_t GetTimeSeconds(bool synchronizeIfNeeded) override;
  void synchronize(bool async) override;

 private:
  // One synchronisation run, on a task-library thread.
  void Run();
  // Sets the reference pair in one exclusive section.
  void SetReference(int64_t time, int64_t steady);

  CRITICAL_SECTION firstSyncLock_;
  tyk::threading::recursive_shared_mutex lock_;
  int64_t referenceSteady_ = 0;  // ns of the steady clock
  // 100-ns units since 1970 UTC; 0: never synchronised. Read without the lock to see
  // whether a first synchronisation is due.
  std::atomic<int64_t> referenceTime_{0};
  std::unique_ptr<NetworkConnectivity> connectivity_;
  CRITICAL_SECTION taskLock_;
  tyk::tasklib::task<void> syncTask_;
};

}  // namespace detail

}  // namespace tyk::ntp_time
