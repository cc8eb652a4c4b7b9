// The performance module (plug-in "Performance") and its mode manager: what the service
// handler starts, stops and hands the machine's events to.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>

#include "standalone/library.h"

namespace batt {

class ModeManager {
 public:
  // A session logon, for every optimisation's session hook.
  void SessionChanged(DWORD session);
};

class PerformanceModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"Performance";

  PerformanceModule();
  std::wstring GetName() override { return plugin_name; }
  // A power-broadcast event with its setting (null for events without one); on the
  // schedule timer's thread.
  void PowerEvent(DWORD event_type, const POWERBROADCAST_SETTING* setting);
  // A network adapter came (true) or went (false).
  void SetWifiEnable(int reserved, bool enabled, int notify);
  std::shared_ptr<ModeManager> GetModeManager() const { return mode_manager_; }
  // Set by a pre-shutdown: the stop keeps the current profile in force.
  void SetShutdown(bool shutdown) { shutdown_ = shutdown; }
  bool IsShutdown() const { return shutdown_; }

 private:
  std::shared_ptr<ModeManager> mode_manager_;
  std::atomic<bool> shutdown_{false};
};

// Creates the mode manager and the module and registers the module.
void InitPerformanceModule();
// Starts the module's worker.
void StartPerformanceModule();
// Releases the process's pointers and stops the module: unless its shutdown mark is set
// it first returns to profile 0.
void StopPerformanceModule();

}  // namespace batt
