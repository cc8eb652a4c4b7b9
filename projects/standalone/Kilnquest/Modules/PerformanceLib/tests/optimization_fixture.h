// The power fixture's machine with the user's desktop program (OneDrive.exe) installed,
// and what the tests of the service, task, process and visual-effects optimisations look
// at: services, tasks, processes of the machine and the records under the product's key.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "power_fixture.h"

namespace optimization_test {

inline constexpr wchar_t kWindowsUpdate[] = L"wuauserv";
inline constexpr wchar_t kUpdateTask[] = L"\\Microsoft\\Windows\\WindowsUpdate\\Scheduled Start";
inline constexpr wchar_t kDefenderTask[] = L"\\Microsoft\\Windows\\Windows Defender\\Windows Defender Scheduled Scan";
inline constexpr wchar_t kScanTask[] = L"\\Microsoft\\Windows Defender\\MP Scheduled Scan";
inline constexpr wchar_t kOneDrive[] = L"C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe";
inline constexpr wchar_t kUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr wchar_t kRecords[] = L"SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest\\Optimizations";

// The two ways what a killed service left changed comes back: the optimisation a later
// start makes (under profile 0), and the uninstall command.
struct Restorer {
  const char* name;
  bool uninstall;
};
inline constexpr Restorer kRestorers[] = {{"a later start", false}, {"the uninstall command", true}};

// A process of the machine as the tests see it.
struct MachineProcess {
  int64_t pid = 0;
  uint32_t session = 0;
  std::wstring user;
  std::wstring commandLine;
  bool elevated = false;
  bool ended = false;
};

class OptimizationTest : public power_test::PowerTest {
 protected:
  Json::Value image_overrides() const override;
  void TearDown() override;

  // The table's record of a type (the first one of it, or the one with that target).
  static OptimizationDescriptor Record(int32_t type, const wchar_t* target = nullptr);
  // The factory's optimisation of a record.
  static std::unique_ptr<IPerformanceOptimization> Build(const OptimizationDescriptor& record);

  // A service's state and start type as the service control manager keeps them.
  static DWORD ServiceState(const wchar_t* name);
  static DWORD StartType(const wchar_t* name);
  static void SetStartType(const wchar_t* name, DWORD startType);
  static bool TaskEnabled(const wchar_t* path);
  static uint32_t TaskInstances(const wchar_t* path);
  // The record of a service or task under the product's key; empty when there is none.
  static std::wstring RecordOf(const wchar_t* kind, const wchar_t* name);

  static void SetBattery(bool onBattery);
  static void Logoff(uint32_t session);
  static void Logon(uint32_t session);

  // Starts the desktop program as the session's user (session 0: as this process) and
  // waits until it waits for messages; its pid.
  int64_t StartApp(const std::wstring& arguments = L"", uint32_t session = 1);
  // Every process of the machine whose image is `image`, running or ended, oldest first.
  static std::vector<MachineProcess> ProcessesOf(const std::wstring& image);
  static bool Running(int64_t pid);
  // Waits (generously) until the process has ended.
  static bool WaitEnded(int64_t pid);

 private:
  std::vector<HANDLE> started_;
};

}  // namespace optimization_test
