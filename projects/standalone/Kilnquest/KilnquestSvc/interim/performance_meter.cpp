/*
 * Creates the process's single performance meter, keeps it in a shared global and registers it
 * with the plug-in manager; stopping the meter's update timer only writes a log line.
 */
#include "performance_meter.h"

#include "interim_log.h"
#include "standalone/plugin_manager.h"

namespace PerfMeter {

namespace {
const tyk::log::area_tag g_tag("PerfMeter");
}

std::shared_ptr<PerformanceMeterModule> g_performanceMeter;

void PerformanceMeterModule::StopUpdateTimer() {
  KQ_INTERIM_LOG(&g_tag, L"PerfMeter::PerformanceMeterModule::StopUpdateTimer");
}

void StartPerformanceMeterModule() {
  g_performanceMeter = std::make_shared<PerformanceMeterModule>();
  tyk::standalone::GetPluginManager()->Register(g_performanceMeter);
  KQ_INTERIM_LOG(&g_tag, L"PerfMeter::StartPerformanceMeterModule");
}

}  // namespace PerfMeter
