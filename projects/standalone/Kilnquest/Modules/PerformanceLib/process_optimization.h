// The process optimisation: while a saving profile is in force a background program of
// the console user is asked to close (mode 2) or is started (mode 1); profile 0 replays
// what was done the other way round, as that user. A program is recorded under the
// product's key before it is asked to close, so that a start after a crash, or the
// uninstall command, starts it again unless it runs already. Apply and Revert run on the mode manager's switch
// thread.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "performance_optimization.h"

struct ProcessRecord {
  std::wstring commandLine;
  std::wstring processName;
  std::wstring processArguments;
  std::wstring userName;
  std::wstring recordName;  // its durable record; empty when it has none
};

class ProcessOptimization : public PerformanceOptimization {
 public:
  // The record's target is "<image name>[:<arguments>]"; its group is the mode.
  explicit ProcessOptimization(const OptimizationDescriptor& descriptor);

  int32_t GetType() override { return OptimizationTypeProcess; }
  bool Revert() override;
  bool Apply(int32_t profile) override;
  // "PROC_", the mode, the image name and the arguments.
  std::wstring GetName() override;

  // The uninstall command's clean-up: every recorded program is started again as its user.
  static void RestoreRecordedPrograms();

 private:
  // Starts the program as userName in that user's session: never as the service itself.
  bool StartProcess();
  // Starts the record's command line (else its name and arguments) as its user, in that
  // user's session; the command line started, empty when nothing was.
  static std::wstring StartAsUser(const ProcessRecord& record);
  // Posts WM_CLOSE to the titled window of every instance in the console session.
  bool CloseProcess();
  // The records of an earlier run but as many of each program's as it has instances
  // running in its user's session (the kill came before they were asked to close, or the
  // user started them again): those records go, as they need no start.
  static std::vector<ProcessRecord> NotRunning(const std::vector<ProcessRecord>& records);
  // Starts the programs of an earlier run's records as their users and removes the
  // records.
  static void StartRecordedAgain(const std::vector<ProcessRecord>& records);

  std::wstring processName;
  std::wstring processArguments;
  std::wstring commandLine;
  std::wstring userName;
  uint32_t mode = 0;  // 1 starts the program while optimising, 2 closes it
  std::vector<ProcessRecord> closedProcesses;
  std::vector<ProcessRecord> startedProcesses;
  // Recorded by an earlier run and not running at construction: profile 0 starts them.
  std::vector<ProcessRecord> earlierClosed;
};
