// The performance module (plug-in "Performance") over the mode manager: what the service
// handler starts, stops and hands the machine's events to. The performance meter
// declares the part it calls (PowerEvent) itself.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "mode_manager.h"
#include "standalone/library.h"

namespace batt {

class PerformanceModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"Performance";

  explicit PerformanceModule(std::shared_ptr<ModeManager> mode_manager);
  std::wstring GetName() override { return plugin_name; }
  // A power-broadcast event with its POWERBROADCAST_SETTING (null for events without
  // one); on the schedule timer's thread.
  void PowerEvent(DWORD eventType, const void* setting);
  // A network adapter came (true) or went (false).
  void SetWifiEnable(int reserved, bool enabled, int notify);
  // Empty once the module has stopped.
  std::shared_ptr<ModeManager> GetModeManager();
  // Set by a pre-shutdown: the stop keeps the current profile in force.
  void SetShutdown(bool shutdown) { shutdown_ = shutdown; }
  // Profile 0 unless the shutdown mark is set, then the mode manager ends (after serving
  // that profile).
  void Stop();

 private:
  std::mutex lock_;
  std::shared_ptr<ModeManager> mode_manager_;
  std::atomic<bool> shutdown_{false};
};

// Creates the mode manager and the module and registers the module.
void InitPerformanceModule();
// Starts the module's worker.
void StartPerformanceModule();
// Releases the process's pointers and stops the module.
void StopPerformanceModule();

}  // namespace batt
