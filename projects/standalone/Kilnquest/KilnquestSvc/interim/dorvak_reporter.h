// The telemetry reporter (plug-in "DorvakReporter") and the product's extension of it.
#pragma once
#include <chrono>
#include <mutex>

#include "standalone/dorvak_reporter.h"

namespace tyk::standalone {

class DorvakReporter : public IDorvakReporter {
 public:
  DorvakReporter();
  std::wstring GetName() override { return plugin_name; }
  bool SendEvent(const std::wstring& event_id, const Json::Value& data) override;
  void Start() override;
  void Stop() override;
  void OnConfigChanged() override;
  // The request "app.DorvakReporter.SendActivity" of the RPC plug-in.
  void RegisterRPC();
  // Reads the remote host-name setting; "none" switches telemetry off.
  void DorvakSwitch();

 protected:
  std::chrono::steady_clock::time_point created_;
  std::mutex lock_;
};

// Look up the plug-in and call its Start or Stop; "Failed to get DorvakReporter" when it
// is missing. Never throw.
void StartDorvakReporter();
void StopDorvakReporter();

}  // namespace tyk::standalone

namespace batt {

class KQDorvakReporter : public tyk::standalone::DorvakReporter {
 public:
  // The periodic statistics event, on the schedule timer.
  void StartStatisticsTimer();
};

}  // namespace batt
