/*
 * Disables a scheduled task under a saving profile when the descriptor's battery or mains setting
 * asks for it, stopping it first if it is running. Before the task is disabled, a record holding
 * "1" goes under the task-records kind, keyed by the task's path. Revert enables the task again
 * when the remembered states differ and then drops the record; RestoreRecordedState does the same
 * for a record an earlier run left. oldState and newState use 1 for enabled, 0 for disabled and -1
 * for unknown.
 */
#include "task_optimization.h"

#include "battery_devices_info.h"
#include "log/line_prefix.h"
#include "optimization_records.h"
#include "standalone/settings_svc.h"
#include "task_scheduler_client.h"

namespace {

const tyk::log::area_tag g_tag("performance");

// A task of the scheduler, released at the end of its scope.
struct FoundTask {
  IUnknown* task = nullptr;
  // Stays E_UNEXPECTED until FindTask replaces it in the constructor.
  HRESULT result = E_UNEXPECTED;
  FoundTask(TaskSchedulerClient& client, const std::wstring& path) { result = client.FindTask(path.c_str(), &task); }
  ~FoundTask() {
    if (task) task->Release();
  }
  bool found() const { return SUCCEEDED(result) && task; }
};

// Enables or disables the task; a failure is logged.
bool SetEnabled(IUnknown* task, const std::wstring& path, bool enabled) {
  HRESULT hr = TaskSchedulerClient::SetTaskEnabled(task, enabled);
  if (SUCCEEDED(hr)) return true;
  TYK_LOG(7, &g_tag, L"Changing Task %s failed with error %ul", path.c_str(), static_cast<unsigned>(hr));
  return false;
}

}  // namespace

TaskOptimization::TaskOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, nullptr) {
  if (!descriptor.target.empty()) taskPath = descriptor.target;
  // Fills one setting for battery and one for mains; Apply treats 0 as leave the task alone.
  settings->GetDword(descriptor.defaultDcKey.c_str(), &disableOnBattery);
  settings->GetDword(descriptor.defaultAcKey.c_str(), &disableOnMains);
  // A record left by an earlier run that could not be settled now stays in force, so
  // that profile 0 tries again.
  if (!RestoreRecordedState(taskPath)) {
    // Posing as a task this object disabled makes the next Revert try to enable it again.
    oldState = 1;
    newState = 0;
  }
}

bool TaskOptimization::Apply(int32_t profile) {
  if (profile == 0) {
    TYK_LOG(0, &g_tag, L"Default profile selected - calling Revert()");
    if (!Revert()) return false;
    currentProfile = 0;
    return true;
  }
  // BatteryMode picks which of the two settings applies; 0 returns false, and the task is never
  // looked up.
  if ((PerfMeter::BatteryDevicesInfo::BatteryMode() ? disableOnBattery : disableOnMains) == 0) {
    TYK_LOG(2, &g_tag, L"Ignore task optimization");
    return false;
  }
  TaskSchedulerClient client;
  TYK_LOG(0, &g_tag, L"Apply Task change... %s", taskPath.c_str());
  FoundTask found(client, taskPath);
  if (!found.found()) {
    TYK_LOG(0, &g_tag, L"Task not found.");
    // A task that cannot be found counts as success, and nothing is recorded.
    return true;
  }
  // Holds the find result until a stop attempt replaces it.
  HRESULT last = found.result;
  int32_t state = TaskSchedulerClient::GetTaskState(found.task);
  if (state == TASK_STATE_UNKNOWN) {
    TYK_LOG(0, &g_tag, L"Current Task state is unknown.");
    return true;
  }
  if (state == TASK_STATE_RUNNING) {
    TYK_LOG(2, &g_tag, L"Task is currently running - trying to stop...");
    last = TaskSchedulerClient::StopTask(found.task);
    if (FAILED(last))
      TYK_LOG(5, &g_tag, L"Error: %d", static_cast<int>(last));
    else
      TYK_LOG(2, &g_tag, L"Success!");
  }
  // Read again after the stop attempt; a task already disabled gets no record and succeeds only if
  // the stop did.
  if (TaskSchedulerClient::GetTaskState(found.task) == TASK_STATE_DISABLED) {
    TYK_LOG(0, &g_tag, L"Task already disabled or unknown.");
    return SUCCEEDED(last);
  }
  // What profile 0 must restore is on record before the task changes.
  if (!batt::records::Write(batt::records::kTasks, taskPath, L"1")) {
    TYK_LOG(7, &g_tag, L"Cannot record the state of task %s, error: %u", taskPath.c_str(),
            static_cast<unsigned>(GetLastError()));
    return false;
  }
  // On failure the record stays; a later restore finds the task still enabled and just removes it.
  if (!SetEnabled(found.task, taskPath, false)) return false;
  TYK_LOG(0, &g_tag, L"Disabling Task successful.");
  oldState = 1;
  newState = 0;
  return true;
}

bool TaskOptimization::Revert() {
  TYK_LOG(0, &g_tag, L"Reverting... %s Old State: %d New State: %d", taskPath.c_str(), oldState, newState);
  // Equal states mean nothing to undo, which is reported as success.
  bool result = oldState == newState;
  if (result || oldState == -1 || newState == -1) {
    TYK_LOG(0, &g_tag, L"Revert not executed - Old State: %d New State: %d", oldState, newState);
    return result;
  }
  TaskSchedulerClient client;
  FoundTask found(client, taskPath);
  if (!found.found()) {
    TYK_LOG(0, &g_tag, L"Task not found.");
    return false;
  }
  int32_t state = TaskSchedulerClient::GetTaskState(found.task);
  // Disabled gives 0, unknown gives -1, and any other state gives 1.
  int32_t current = state == TASK_STATE_DISABLED ? 0 : state == TASK_STATE_UNKNOWN ? -1 : 1;
  // Already back as it was: the record goes, but false is returned.
  if (current == oldState) {
    TYK_LOG(0, &g_tag, L"No action needed - oldState == currentState");
    batt::records::Remove(batt::records::kTasks, taskPath);
    return false;
  }
  // Enables the task when it was enabled before, and disables it otherwise.
  if (!SetEnabled(found.task, taskPath, oldState == 1)) return false;
  TYK_LOG(0, &g_tag, L"Success");
  batt::records::Remove(batt::records::kTasks, taskPath);
  return true;
}

bool TaskOptimization::RestoreRecordedState(const std::wstring& taskPath) {
  std::wstring record;
  if (!batt::records::Read(batt::records::kTasks, taskPath, record)) return true;
  TYK_LOG(2, &g_tag, L"Restoring task %s disabled by an earlier run", taskPath.c_str());
  TaskSchedulerClient client;
  FoundTask found(client, taskPath);
  if (!found.found()) {
    TYK_LOG(0, &g_tag, L"Task not found.");
    return false;
  }
  int32_t state = TaskSchedulerClient::GetTaskState(found.task);
  // An unknown state keeps the record and returns false.
  if (state == TASK_STATE_UNKNOWN) return false;
  // Only a disabled task is enabled again; a task in any other known state just loses its record.
  if (state == TASK_STATE_DISABLED && !SetEnabled(found.task, taskPath, true)) return false;
  batt::records::Remove(batt::records::kTasks, taskPath);
  return true;
}
