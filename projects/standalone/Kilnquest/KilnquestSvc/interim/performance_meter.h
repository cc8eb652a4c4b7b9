// The performance meter (plug-in "PerfMeter").
#pragma once
#include <memory>

#include "standalone/library.h"

namespace PerfMeter {

class PerformanceMeterModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"PerfMeter";
  std::wstring GetName() override { return plugin_name; }
  // Ends the meter's periodic update.
  void StopUpdateTimer();
};

// The process's meter, from StartPerformanceMeterModule until the service drops it.
extern std::shared_ptr<PerformanceMeterModule> g_performanceMeter;

// Creates the meter and registers it.
void StartPerformanceMeterModule();

}  // namespace PerfMeter
