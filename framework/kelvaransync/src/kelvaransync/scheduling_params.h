// The schedule of a syncer's repetitive task: how long to wait before the next run, no run
// while the connectivity gate reports no internet, and after each run the next time taken
// from the state file. The next-run time is written by the task library's calls, the
// syncer's runs and UpdateNow on other threads; the postponed flag is shared by every
// schedule of the process, so one schedule's postponed line stands for all until
// connectivity returns.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "network_connectivity.h"
#include "syncer_settings.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::kelvaransync {

class ConfigUpdaterSchedulingParams final
    : public tyk::sdk::implements<ConfigUpdaterSchedulingParams, tyk::tasklib::task_scheduling_params_base_ifc> {
 public:
  // The state store is the syncer's and outlives the schedule.
  ConfigUpdaterSchedulingParams(IKelvaranSyncerSettings* settings, std::shared_ptr<NetworkConnectivity> gate);

  // Stores "NextUpdate" = t and runs next at t (seconds since 1970).
  void SetNextUpdate(int64_t t);
  // No run (infinite) without internet; otherwise the time until the next run, at least 0.
  tyk::threading::universal_timeout GetWaitInterval();
  // After a run: 30 days from now for a skipped one; otherwise "NextUpdate", or a minute
  // from now when that is not later than now. A changed wait is logged. Always true.
  bool AdvanceSchedule(bool skipped);
  int64_t NextRun() const { return nextRun_.load(); }

  bool catch_up_missed_runs() override { return true; }
  tyk::threading::universal_timeout time_to_next_run() override { return GetWaitInterval(); }
  bool advance(bool skipped) override { return AdvanceSchedule(skipped); }
  bool precise_timing() override { return false; }

 private:
  std::atomic<int64_t> nextRun_{0};
  std::atomic<int64_t> lastLoggedWait_{-1};
  IKelvaranSyncerSettings* settings_;
  std::shared_ptr<NetworkConnectivity> gate_;
};

}  // namespace tyk::kelvaransync
