// A host whose user has no inotify instance left (fs.inotify.max_user_instances, often
// 128, shared by every process of the user: a parallel test run can use them up). A
// process of the machine started then still hears what other processes change (the test
// service still gets the manager's stop control) and what changes in a host's power-supply
// folder. These tests take the user's instances, so they run alone.
#include <windows.h>

#include <string>
#include <vector>

#include "../power_changes.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/service_control.h"
#include "kq/testing/eventually.h"
#include "kq/testing/inotify_instances.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/power_supply_tree.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq::testing::json;
using kq::testing::power_changes;

constexpr char kNoInstanceLeft[] = "this host lets a process hold more inotify instances than its open files";


class WatchLimit : public kq::testing::MachineTest {
 protected:
  // The power notifications the test service has recorded (values "13 32787 ..." of its
  // controls key).
  static int PowerRecords() {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTestSvc\\Controls", 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
      return 0;
    int found = 0;
    for (DWORD i = 0;; ++i) {
      wchar_t name[32], data[512];
      DWORD name_len = 32, size = sizeof data;
      if (RegEnumValueW(k, i, name, &name_len, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
        break;
      if (std::wstring(data).rfind(L"13 32787 ", 0) == 0) ++found;
    }
    RegCloseKey(k);
    return found;
  }

  Json::Value image_overrides() const override {
    return json(R"({
      "programs": [{"path": "C:\\Program Files\\KqTest\\kqtestsvc.exe", "target": "scm_test_service"}],
      "services": [
        {"name": "KqTestSvc", "type": 16, "start": 3, "simulated": false,
         "image_path": "\"C:\\Program Files\\KqTest\\kqtestsvc.exe\""}
      ]})");
  }

  void TearDown() override {
    kq::testing::end_running_services();
    MachineTest::TearDown();
  }
};

TEST_F(WatchLimit, AServiceStartedWithoutAWatchStillGetsItsStopControl) {
  // The manager's answer comes within the pipe time-out or not at all.
  HKEY control;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_SET_VALUE, &control),
            ERROR_SUCCESS);
  const DWORD pipe_ms = 10000;
  ASSERT_EQ(RegSetValueExW(control, L"ServicesPipeTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pipe_ms), 4),
            ERROR_SUCCESS);
  RegCloseKey(control);
  // This process watches before the instances run out.
  machine::ChangeFeed::unsubscribe(machine::ChangeFeed::subscribe([](const machine::Change&) {}));

  kq::testing::InotifyInstances taken;
  if (!taken.all_taken())
    GTEST_SKIP() << kNoInstanceLeft << " (" << taken.count() << " held)";
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << GetLastError();
  SC_HANDLE service = OpenServiceW(scm, L"KqTestSvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_EQ(machine::wait_for_service_state(L"KqTestSvc", 1u << SERVICE_RUNNING, 10000).state,
            static_cast<DWORD>(SERVICE_RUNNING));
  // Once it has recorded the first notifications of its four power settings it writes
  // nothing more: no write of its own wakes its feed. It learns of the control from the
  // machine's change log alone.
  ASSERT_EQ(machine::wait_for_machine([](const machine::Change& c) { return c.kind == "reg.value"; },
                                      [] { return PowerRecords() >= 4; }, 10000),
            machine::WaitEnd::satisfied);
  SERVICE_STATUS after{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  EXPECT_EQ(machine::wait_for_service_state(L"KqTestSvc", 1u << SERVICE_STOPPED, 10000).state,
            static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

TEST_F(WatchLimit, AHostsSupplyFolderIsReadOnATimerAndItsChangesStillRaiseEvents) {
  kq::testing::PowerSupplyTree host(root() + "/sysfs");
  host.mains(true);
  host.battery(70, "Charging");
  machine::power::set_source("host", host.folder());
  std::vector<std::string> expected = power_changes();

  kq::testing::InotifyInstances taken;
  if (!taken.all_taken()) GTEST_SKIP() << kNoInstanceLeft << " (" << taken.count() << " held)";
  machine::power::HostPowerWatch watch;
  ASSERT_TRUE(eventually([] { return machine::power::HostPowerWatch::status().reading.has_value(); }));
  EXPECT_EQ(machine::power::HostPowerWatch::status().means, machine::power::HostPowerWatch::Means::file_events);
  host.mains(false);
  expected.push_back("power.source 1");
  EXPECT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
  host.set("BAT0/energy_now", "25000000");
  expected.push_back("power.battery 50");
  EXPECT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
}

}  // namespace
