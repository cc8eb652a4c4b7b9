// The owner of the optimisation list and of the profile switch thread. The performance
// module creates it at service start, asks it for target profiles, forwards session
// logons and outside radio changes, and reads the list to rate the battery gain.
//
// Locks: profileMutex guards activeProfile and targetProfile; listMutex guards the list
// and every call into an optimisation made through the manager. The manager never holds
// both, and calls the performance module with neither held, so a caller's own lock may
// be taken before either of them (never after).
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "optimization_descriptor.h"
#include "performance_optimization.h"

namespace tyk::standalone {
class IPluginManager;
}

namespace batt {

// The profiles: 0 the system default, 1 "max", 2 "custom".
inline bool IsProfile(int32_t profile) { return profile >= 0 && profile <= 2; }

// What the "Performance" plug-in hears from the switch thread once a profile has been
// applied to every optimisation and stored; called with no lock of the manager held.
// The plug-in registered under "Performance" implements it to be told.
class IProfileChangeSink {
 public:
  virtual void ProfileChangeCompleted(int32_t profile) = 0;

 protected:
  ~IProfileChangeSink() = default;
};

class ModeManager {
 public:
  // Takes the plug-in manager and checks for the paths plug-in, starts the switch thread
  // and builds the list, with the stored profile as the target and 0 as the active
  // profile, without switching. A pass an earlier run left unfinished is undone here,
  // before anything else can use the list (every optimisation restores what it changed).
  // Never throws: a failure is logged and leaves the manager as far as it was built (no
  // thread without the plug-in manager or the paths plug-in, no list without the settings
  // service).
  ModeManager();
  // Stops the switch thread, after it has served a pending target (its pass and the
  // storing of the profile included); then releases the list.
  ~ModeManager();
  ModeManager(const ModeManager&) = delete;
  ModeManager& operator=(const ModeManager&) = delete;

  // True when the profile (0, 1 or 2) differs from the target: it becomes the target
  // and the switch thread is woken. Any thread.
  bool SetTargetProfile(int32_t profile);
  // A session logged on: passed to every optimisation in list order.
  void SessionChanged(int32_t sessionId);
  // The device of an optimisation type changed outside the service: passed to the
  // first optimisation of that type; nothing when there is none.
  void NotifyOptimizationChange(int32_t type, int32_t value);

  // The factory: the optimisation of the record's type (the caller owns it); null for a
  // type that is not built. Throws what the class's constructor throws.
  static IPerformanceOptimization* CreateOptimization(const OptimizationDescriptor& descriptor);

  // Read (and, at the module's start, compared) under profileMutex.
  std::mutex profileMutex;
  int32_t activeProfile = 0;  // the profile the switch thread last applied
  int32_t targetProfile = 0;  // the profile the switch thread is to bring about

  // One optimisation per record of the table whose type the factory builds, in record
  // order; read under listMutex.
  std::mutex listMutex;
  std::vector<std::shared_ptr<IPerformanceOptimization>> optimizations;

  // Auto-reset; setting it makes the switch thread compare the two profiles.
  HANDLE switchEvent = nullptr;

 private:
  HANDLE switchThread = nullptr;
  HANDLE stopEvent = nullptr;  // manual reset, set by the destructor
  // Under profileMutex: the stored profile, which the machine may still be under, until a
  // pass of this run has ended (or the undo of an unfinished one).
  int32_t leftInForce = 0;
  std::shared_ptr<tyk::standalone::IPluginManager> pluginManager;

  static DWORD WINAPI ThreadProc(LPVOID parameter);
  DWORD SwitchThread();
  void EnableOptimizations(int32_t profile);
  void LoadState();
  // Restores every optimisation when the record of a pass is found: an earlier run was
  // cut short inside that pass.
  void UndoUnfinishedPass();
  void SaveState(int32_t profile);
  void CreateOptimizations();
};

}  // namespace batt
