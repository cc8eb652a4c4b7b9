// The process optimisation: while a saving profile is in force a background program of
// the console user is asked to close (mode 2) or is started (mode 1); profile 0 replays
// what was done the other way round, as that user. A program is recorded under the
// product's key before it is asked to close, so that a start after a crash, or the
// uninstall command, starts it again. A copy the user started again by then counts against
// the records, this run's and an earlier run's alike: only the missing copies are started.
// Apply and Revert run on the mode manager's switch thread.
#pragma once
#include <windows.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "performance_optimization.h"

struct ProcessRecord {
  std::wstring commandLine;
  std::wstring processName;
  std::wstring processArguments;
  std::wstring userName;
  std::wstring recordName;  // its durable record; empty when it has none
};

// A running copy of a program: its process id and creation time.
using ProgramCopy = std::pair<DWORD, ULONGLONG>;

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
  // The records but as many of each program's as copies of it run as its user in that
  // user's session, leaving out the copies in `weighed` (the kill came before they were
  // asked to close, or the user started them again): those records go, as they need no
  // start. With `weigh`, the copies counted join `weighed`.
  static std::vector<ProcessRecord> NotRunning(const std::vector<ProcessRecord>& records,
                                               std::set<ProgramCopy>* weighed, bool weigh);
  // Before a close under a saving profile, with programs on record already (the other
  // saving profile, or an earlier run, closed them): copies the user started since count
  // against the records as profile 0 would count them, and the records they stand for go.
  // Otherwise the close would record them as well, and profile 0 start one copy too many.
  void KeepMissingOnRecord();
  // Starts the programs of the records as their users and removes the records.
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
  // The copies of the program this run has already weighed against records: those running
  // at construction, and every copy a close saw (one asked to close may not have ended
  // yet). A copy running at profile 0 and not among them was started by the user.
  std::set<ProgramCopy> weighed;
};
