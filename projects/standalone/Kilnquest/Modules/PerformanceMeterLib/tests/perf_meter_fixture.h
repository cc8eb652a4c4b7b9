// A machine on which this test program is the service's process as far as the
// performance meter goes: the plug-ins the service's init registers before the meter
// (paths, settings service, schedule timer, RPC service) and the performance module's
// stand-in, which records the power broadcasts it is handed. kqctl (the user interface)
// and kqmachine run beside it as separate processes.
#pragma once
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "performance_meter_module.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "vacant_plugin.h"

namespace perf_meter_test {

constexpr DWORD kPatience = 30000;  // ms: a bounded wait that never runs out in a passing test
constexpr wchar_t kBatteryPath[] = L"\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
constexpr char kBatteryId[] = "\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
constexpr wchar_t kReport[] = L"C:\\ProgramData\\Zentu Software\\Persistent Data\\Zentu\\battery-report.html";

// A power broadcast as the performance module received it.
struct Broadcast {
  DWORD type = 0;
  GUID setting{};
  DWORD length = 0;
  DWORD value = 0;  // the data, little-endian, as far as it goes
};

// Records a power broadcast the performance module was handed.
void record_broadcast(DWORD eventType, const POWERBROADCAST_SETTING* setting);

class PerfMeterTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  // The test's own part of the image (merged over the fixture's).
  virtual Json::Value machine_image() const { return Json::Value(Json::objectValue); }
  // The programs behind System32's and SysWOW64's powercfg.exe.
  virtual std::pair<std::string, std::string> powercfg_programs() const { return {"powercfg", "powercfg32"}; }
  void SetUp() override;
  void TearDown() override;

  // The meter as the service starts it; null (with a failure) when the start fails.
  std::shared_ptr<PerfMeter::PerformanceMeterModule> start_meter();
  // Stops the meter and lets it go, as the service's stop does.
  void release_meter();
  // Stops the meter's 5-second refresh, so that the test runs the ticks itself.
  void take_over_ticks() { meter->StopUpdateTimer(); }
  void tick(int times = 1) {
    for (int i = 0; i < times; ++i) meter->OnUpdateTimer();
  }
  // The dashboard's battery status (which refreshes the list first).
  Json::Value dashboard();

  // Both battery requests answer [] with the error false.
  void expect_no_battery_answers(const std::string& context) const;
  // kqctl's exit status and its reply line.
  int kqctl_call(const std::string& request, Json::Value* reply = nullptr) const;
  // kqmachine, which must succeed.
  void kqmachine(const std::string& arguments) const;
  // "<level> <tag>: <text>" of each line of this process's log.
  std::vector<std::string> logged() const;
  size_t count_logged(const std::string& text) const;
  void write_file(const std::wstring& path, const std::string& bytes) const;

  // The power broadcasts received so far, and a bounded wait for the n-th.
  static std::vector<Broadcast> broadcasts();
  static bool wait_for_broadcasts(size_t count, DWORD ms = kPatience);
  static void clear_broadcasts();
  void register_performance_module();

  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<tyk::standalone::ScheduleTimer> timer;
  std::shared_ptr<tyk::standalone::RpcSvc> rpc;
  std::shared_ptr<PerfMeter::PerformanceMeterModule> meter;
};

using Vacant = kq_service_testing::VacantPlugin;

// Waits, with a bound, until `done` answers true.
template <class Done>
bool eventually(Done done, DWORD ms = kPatience) {
  return kq::testing::eventually(done, std::chrono::milliseconds(ms));
}

std::string one_line(const Json::Value& value);

}  // namespace perf_meter_test
