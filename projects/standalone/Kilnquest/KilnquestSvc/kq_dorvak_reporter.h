// The product's telemetry reporter (plug-in "DorvakReporter"): the framework's reporter
// and the product's statistics report ("kqstats", category 42), gathered every 12 hours
// on the schedule timer from the machine, the user's power settings and the performance
// meter's batteries. The report is sent whatever the user's consent to sharing usage data;
// only the host switch stops it.
//
// Threads: as the framework's reporter; the report runs on the schedule timer's pool.
#pragma once
#include <windows.h>

#include "standalone/dorvak_reporter.h"

namespace batt {

class KQDorvakReporter : public tyk::standalone::DorvakReporter {
 public:
  // The framework's construction, then the statistics timer.
  KQDorvakReporter();
  // Deletes the statistics timer, waiting for a report that runs.
  ~KQDorvakReporter() override;

  // The first report 12 hours after the last one (zecfg://usercfg/Statistics/lastSend)
  // when that lies 15 minutes to 12 hours ahead, else in 15 minutes; then every 12 hours.
  void StartStatisticsTimer();

 protected:
  int GetEventCategory(const std::wstring& event_id, const Json::Value& data) override;
  std::shared_ptr<tyk::event_manager::IEvent> CreateEvent(int category, const Json::Value& data) override;
  bool IsCategoryEnabled(int category) override;

 private:
  static void CALLBACK SendStatistics(PVOID context, BOOLEAN fired);

  OwnedTimer statisticsTimer;
};

}  // namespace batt
