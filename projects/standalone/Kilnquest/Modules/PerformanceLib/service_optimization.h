// The service optimisation: while a saving profile is in force a Windows service is
// stopped and set to manual start (disabled when its record asks for it); profile 0
// restores the state and start type found first, unless somebody else has changed the
// start type after the change was complete. What profile 0 must restore is recorded
// under the product's key before the service changes (marked as under way until the
// change is complete), so a start after a crash at any step, or the uninstall command,
// puts it back. Apply and Revert run on the mode manager's switch thread.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "performance_optimization.h"

class ServiceOptimization : public PerformanceOptimization {
 public:
  // The record's target is "<service>[:<flag>,<flag>...]". Restores the service when an
  // earlier run left a record of it.
  explicit ServiceOptimization(const OptimizationDescriptor& descriptor);

  int32_t GetType() override { return OptimizationTypeService; }
  bool Revert() override;
  bool Apply(int32_t profile) override;
  std::wstring GetName() override { return L"SVC_" + serviceName; }

  // The remembered state as "key:value:..." text (keys sorted; '\' and ':' escaped).
  // False, text untouched, when nothing is remembered.
  bool SerializeState(std::wstring& text);
  // Reads such text back; true when it holds a change to restore.
  bool DeserializeState(const std::wstring& text);

  // Restores the recorded service and forgets the record once nothing is left to restore
  // (restored, found as it was, or changed by somebody else since). True when no record
  // of the service remains.
  static bool RestoreRecordedState(const std::wstring& serviceName);

 private:
  // How a revert ended: the service put back; nothing to do (or somebody else's change,
  // which is left alone); or it could not be read or changed.
  enum class Outcome { restored, settled, failed };
  struct Codes {
    int32_t oldState, newState, oldStartType, newStartType;
    bool applying;  // recorded before the change, whose end is not on record
  };
  static Outcome RevertService(const std::wstring& name, const Codes& codes);
  static Codes CodesOf(const std::map<std::wstring, std::wstring>& state);

  std::wstring serviceName;
  std::vector<std::wstring> flags;
  // 0: nothing recorded. States: 1 running, 2 stopped. Start types: 1 automatic,
  // 3 manual, 4 disabled.
  int32_t oldState = 0;
  int32_t newState = 0;
  int32_t oldStartType = 0;
  int32_t newStartType = 0;
  bool applying = false;  // read from a record of a change a crash cut short
};
