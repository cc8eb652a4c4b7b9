// Battery devices as the battery class driver shows them: SetupAPI interfaces of the
// battery class, CreateFileW of their paths and the battery IOCTLs, with Windows's tag
// semantics when a battery is removed or replaced.
#include <batclass.h>
#include <devguid.h>
#include <setupapi.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/power.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/power_supply_tree.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;
namespace power = kq::machine::power;

// Interface paths of battery slots 1 and 2; the battery class GUID serves both as setup class and
// interface class.
constexpr wchar_t kPath1[] = L"\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
constexpr wchar_t kPath2[] = L"\\\\?\\acpi#pnp0c0a#2#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// The device-interface paths of the present batteries, enumerated the way Windows
// programs do.
std::vector<std::wstring> battery_paths() {
  // Uses the standard two-call detail pattern: the first call, with no buffer, must fail and
  // report the size needed.
  std::vector<std::wstring> out;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_BATTERY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA i{};
  i.cbSize = sizeof i;
  for (DWORD n = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVCLASS_BATTERY, n, &i); ++n) {
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &i, nullptr, 0, &need, nullptr));
    std::vector<BYTE> buf(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
    // cbSize is the fixed struct size, not the buffer size, as the detail call requires.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &i, detail, need, nullptr, nullptr));
    out.push_back(detail->DevicePath);
  }
  // Enumeration must end with ERROR_NO_MORE_ITEMS, not with some other failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Instance ids of the Battery setup class's devices.
std::vector<std::wstring> battery_class_devices(DWORD flags) {
  // With DIGCF_PRESENT only present devices are listed; with 0 a removed battery's device still
  // appears, as the removal test shows.
  std::vector<std::wstring> out;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_BATTERY, nullptr, nullptr, flags);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  for (DWORD n = 0; SetupDiEnumDeviceInfo(set, n, &d); ++n) {
    wchar_t id[200];
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &d, id, 200, nullptr));
    out.push_back(id);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Access is a parameter so a test can open a handle with none and check that queries then fail.
HANDLE open(const wchar_t* path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The tag, or 0 with the last error.
ULONG tag_of(HANDLE h, ULONG wait = 0) {
  // The wait in milliseconds goes in as input; on success exactly 4 bytes must come back.
  ULONG tag = 0;
  DWORD n = 0;
  if (!DeviceIoControl(h, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &n, nullptr)) return 0;
  EXPECT_EQ(n, sizeof tag);
  return tag;
}

// Queries one level into a buffer; false with the last error.
bool query(HANDLE h, ULONG tag, BATTERY_QUERY_INFORMATION_LEVEL level, void* out, DWORD size, DWORD* n,
           LONG at_rate = 0) {
  // at_rate only changes the answer for BatteryEstimatedTime; other levels ignore it.
  BATTERY_QUERY_INFORMATION q{tag, level, at_rate};
  return DeviceIoControl(h, IOCTL_BATTERY_QUERY_INFORMATION, &q, sizeof q, out, size, n, nullptr);
}

BATTERY_INFORMATION info_of(HANDLE h, ULONG tag) {
  BATTERY_INFORMATION i{};
  DWORD n = 0;
  EXPECT_TRUE(query(h, tag, BatteryInformation, &i, sizeof i, &n));
  EXPECT_EQ(n, sizeof i);
  return i;
}

std::wstring text_of(HANDLE h, ULONG tag, BATTERY_QUERY_INFORMATION_LEVEL level) {
  // 65 characters make 130 bytes, enough for the names used here.
  WCHAR buf[65] = {};  // 260 bytes on Windows
  DWORD n = 0;
  if (!query(h, tag, level, buf, sizeof buf, &n)) return L"<error " + std::to_wstring(GetLastError()) + L">";
  // The byte count has no terminator, so 16 bytes give the 8 characters of "KQB-4C60"; a failure
  // becomes "<error N>" text so string comparisons also check the error code.
  return std::wstring(buf, n / sizeof(WCHAR));
}

ULONG estimated_time(HANDLE h, ULONG tag, LONG at_rate) {
  ULONG t = 0;
  DWORD n = 0;
  EXPECT_TRUE(query(h, tag, BatteryEstimatedTime, &t, sizeof t, &n, at_rate));
  return t;
}

bool status_of(HANDLE h, BATTERY_WAIT_STATUS w, BATTERY_STATUS* out) {
  DWORD n = 0;
  *out = {};
  return DeviceIoControl(h, IOCTL_BATTERY_QUERY_STATUS, &w, sizeof w, out, sizeof *out, &n, nullptr);
}

BATTERY_STATUS status_of(HANDLE h, ULONG tag) {
  BATTERY_STATUS s{};
  // A zero timeout with zero wait fields asks for the present status without waiting.
  EXPECT_TRUE(status_of(h, BATTERY_WAIT_STATUS{tag, 0, 0, 0, 0}, &s));
  return s;
}

// Device arrivals and removals, as a process following the change feed sees them.
class DeviceEvents {
 public:
  // Records every change whose kind starts with "device.", marking the interface row by its
  // non-empty detail, so tests can compare the whole sequence.
  DeviceEvents() {
    id_ = machine::ChangeFeed::subscribe([this](const machine::Change& ch) {
      if (ch.kind.rfind("device.", 0) != 0) return;
      std::lock_guard lock(mu_);
      // The battery's interface is announced before the device itself.
      seen_.push_back(ch.kind + " " + ch.path + (ch.detail.empty() ? "" : " interface"));
      cv_.notify_all();
    });
  }
  // Unsubscribing in the destructor body runs before the mutex and vector are destroyed, so a late
  // callback cannot reach them.
  ~DeviceEvents() { machine::ChangeFeed::unsubscribe(id_); }
  std::vector<std::string> wait(size_t count) {
    std::unique_lock lock(mu_);
    // Waits at most 10 seconds and returns whatever arrived even if fewer than count, leaving the
    // comparison in the test to fail.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// One battery on battery power: full 50000 mWh of 60000 designed, 30000 left,
// discharging at 10000 mW.
class BatteryDevices : public MachineTest {
 protected:
  // 30000 mWh left at a 10000 mW drain gives 3 hours of run time; charge_rate 20000 is the rate
  // reported once on AC power.
  Json::Value image_overrides() const override {
    return json(R"({"power": {"ac_online": false, "batteries": [
      {"name": "KQB-4C60", "manufacturer": "KQ Cells", "serial": "04712", "unique_id": "04712KQ CellsKQB-4C60",
       "chemistry": "LION", "designed_capacity": 60000, "full_capacity": 50000, "remaining_capacity": 30000,
       "rate": -10000, "voltage": 15200, "cycle_count": 112, "alert_low": 2500, "alert_warning": 5000,
       "charge_rate": 20000, "discharge_rate": 10000}]}})");
  }
};

TEST_F(BatteryDevices, OneBatteryAnswersTheClassDriversQueries) {
  // Exactly one interface, for slot 1.
  ASSERT_EQ(battery_paths(), std::vector<std::wstring>{kPath1});
  // The setup class also holds the AC adapter, which has no battery interface.
  EXPECT_EQ(battery_class_devices(DIGCF_PRESENT),
            (std::vector<std::wstring>{L"ACPI\\ACPI0003\\2", L"ACPI\\PNP0C0A\\1"}));

  HANDLE h = open(kPath1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG tag = tag_of(h);
  ASSERT_NE(tag, static_cast<ULONG>(BATTERY_TAG_INVALID));
  // Querying the tag again returns the same value while the battery stays in.
  EXPECT_EQ(tag_of(h), tag);  // the same battery keeps its tag

  BATTERY_INFORMATION i = info_of(h, tag);
  EXPECT_EQ(i.Capabilities, static_cast<ULONG>(BATTERY_SYSTEM_BATTERY));  // mWh, not relative
  EXPECT_EQ(i.Technology, 1);
  // Chemistry is four bytes with no terminator, so exactly four are compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(i.Chemistry), 4), "LION");
  EXPECT_EQ(i.DesignedCapacity, 60000u);
  EXPECT_EQ(i.FullChargedCapacity, 50000u);
  EXPECT_EQ(i.DefaultAlert1, 2500u);
  EXPECT_EQ(i.DefaultAlert2, 5000u);
  EXPECT_EQ(i.CycleCount, 112u);

  // Names count their characters without a terminator.
  EXPECT_EQ(text_of(h, tag, BatteryDeviceName), L"KQB-4C60");
  EXPECT_EQ(text_of(h, tag, BatteryManufactureName), L"KQ Cells");
  EXPECT_EQ(text_of(h, tag, BatterySerialNumber), L"04712");
  EXPECT_EQ(text_of(h, tag, BatteryUniqueID), L"04712KQ CellsKQB-4C60");
  EXPECT_EQ(text_of(h, tag, BatteryTemperature), L"<error 1>");  // ERROR_INVALID_FUNCTION
  EXPECT_EQ(text_of(h, tag, BatteryManufactureDate), L"<error 1>");
  // A level outside the known ones fails with ERROR_INVALID_PARAMETER, unlike the unsupported
  // levels above, which fail with ERROR_INVALID_FUNCTION.
  EXPECT_EQ(text_of(h, tag, static_cast<BATTERY_QUERY_INFORMATION_LEVEL>(42)), L"<error 87>");

  // Run time at the present drain, at a drain given, and none for a charging rate.
  EXPECT_EQ(estimated_time(h, tag, 0), 30000u * 3600 / 10000);
  EXPECT_EQ(estimated_time(h, tag, -20000), 30000u * 3600 / 20000);
  EXPECT_EQ(estimated_time(h, tag, 5000), static_cast<ULONG>(BATTERY_UNKNOWN_TIME));

  BATTERY_STATUS s = status_of(h, tag);
  EXPECT_EQ(s.PowerState, static_cast<ULONG>(BATTERY_DISCHARGING));
  EXPECT_EQ(s.Capacity, 30000u);
  EXPECT_EQ(s.Voltage, 15200u);
  EXPECT_EQ(s.Rate, -10000);

  // The system's view of the same battery.
  SYSTEM_BATTERY_STATE sys{};
  ASSERT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &sys, sizeof sys), STATUS_SUCCESS);
  EXPECT_TRUE(sys.Discharging);
  EXPECT_EQ(sys.RemainingCapacity, s.Capacity);
  // The system-wide estimate agrees with the driver's 10800 seconds.
  EXPECT_EQ(sys.EstimatedTime, 10800u);
  SYSTEM_POWER_STATUS ps{};
  ASSERT_TRUE(GetSystemPowerStatus(&ps));
  EXPECT_EQ(ps.ACLineStatus, 0);

  // Plugged in: on line and charging at the adapter's rate, no run time.
  power::set_ac_online(true);
  s = status_of(h, tag);
  // On AC the rate becomes the charge_rate of 20000 and run time becomes unknown, while the tag
  // stays the same.
  EXPECT_EQ(s.PowerState, static_cast<ULONG>(BATTERY_POWER_ON_LINE | BATTERY_CHARGING));
  EXPECT_EQ(s.Rate, 20000);
  EXPECT_EQ(estimated_time(h, tag, 0), static_cast<ULONG>(BATTERY_UNKNOWN_TIME));
  EXPECT_EQ(tag_of(h), tag);
  CloseHandle(h);
}

TEST_F(BatteryDevices, RemovalEndsTheTagAndAnInsertedBatteryGetsANewOne) {
  HANDLE h = open(kPath1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG first = tag_of(h);
  ASSERT_NE(first, 0u);
  // Subscribed before the removal so all four events of removal and reinsertion are seen.
  DeviceEvents events;

  ASSERT_EQ(run_tool("kqmachine battery set present=no"), 0);
  EXPECT_TRUE(battery_paths().empty());
  EXPECT_EQ(battery_class_devices(DIGCF_PRESENT), std::vector<std::wstring>{L"ACPI\\ACPI0003\\2"});
  // The removed battery's device still exists; it is only not present.
  EXPECT_EQ(battery_class_devices(0), (std::vector<std::wstring>{L"ACPI\\ACPI0003\\2", L"ACPI\\PNP0C0A\\1"}));
  // The open handle finds no battery, and every query with the old tag fails.
  EXPECT_EQ(tag_of(h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  BATTERY_INFORMATION i{};
  DWORD n = 0;
  EXPECT_FALSE(query(h, first, BatteryInformation, &i, sizeof i, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  BATTERY_STATUS s{};
  EXPECT_FALSE(status_of(h, BATTERY_WAIT_STATUS{first, 0, 0, 0, 0}, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A new open of the removed battery's path fails too, with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(open(kPath1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(run_tool("kqmachine battery set present=yes"), 0);
  EXPECT_EQ(battery_paths(), std::vector<std::wstring>{kPath1});
  ULONG second = tag_of(h);
  EXPECT_NE(second, 0u);
  // Reinsertion issues a new tag, and the old one keeps failing even though the same slot is back.
  EXPECT_NE(second, first);
  EXPECT_FALSE(query(h, first, BatteryInformation, &i, sizeof i, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(info_of(h, second).FullChargedCapacity, 50000u);
  // Removal and arrival each announce the interface before the device.
  EXPECT_EQ(events.wait(4), (std::vector<std::string>{
                               "device.removal ACPI\\PNP0C0A\\1 interface", "device.removal ACPI\\PNP0C0A\\1",
                               "device.arrival ACPI\\PNP0C0A\\1 interface", "device.arrival ACPI\\PNP0C0A\\1"}));
  CloseHandle(h);
}

TEST_F(BatteryDevices, WaitsEndWithTheChangeTheyWaitFor) {
  HANDLE h = open(kPath1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG tag = tag_of(h);

  // A status wait returns once the power state differs from the one given.
  BATTERY_STATUS s{};
  std::thread plug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    power::set_ac_online(true);
  });
  // Fields are tag, timeout in ms, the power state to compare with, and a low/high capacity window
  // of 0..0xFFFFFFFF that no capacity leaves; the wait ends when plugging in 20 ms later changes
  // the state.
  EXPECT_TRUE(status_of(h, BATTERY_WAIT_STATUS{tag, 10000, BATTERY_DISCHARGING, 0, 0xFFFFFFFF}, &s));
  plug.join();
  EXPECT_EQ(s.PowerState, static_cast<ULONG>(BATTERY_POWER_ON_LINE | BATTERY_CHARGING));
  // Without a change the wait ends with the status as it is.
  EXPECT_TRUE(status_of(h, BATTERY_WAIT_STATUS{tag, 30, s.PowerState, 0, 0xFFFFFFFF}, &s));
  EXPECT_EQ(s.PowerState, static_cast<ULONG>(BATTERY_POWER_ON_LINE | BATTERY_CHARGING));

  // A tag wait on an empty slot ends with the next battery, or fails at its time-out.
  power::BatteryChange out, in;
  out.present = false;
  in.present = true;
  // Empties slot 1 directly; a 30 ms tag wait then fails with ERROR_FILE_NOT_FOUND.
  power::change_battery(1, out);
  EXPECT_EQ(tag_of(h, 30), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::thread insert([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    power::change_battery(1, in);
  });
  // A 10-second tag wait ends as soon as the insertion 20 ms later supplies a battery, with a tag
  // different from the first.
  ULONG next = tag_of(h, 10000);
  insert.join();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, tag);
  CloseHandle(h);
}

TEST_F(BatteryDevices, DrainingAFullCapacityCompletesACycle) {
  HANDLE h = open(kPath1);
  ULONG tag = tag_of(h);
  // From 30000 down to 0 drains 30000, then from a recharge of 50000 down to 30001 drains 19999:
  // 49999 mWh, one short of the 50000 full capacity.
  for (const char* change : {"charge=0", "charge=50000", "charge=30001"})
    ASSERT_EQ(run_tool(std::string("kqmachine battery set ") + change), 0) << change;
  EXPECT_EQ(info_of(h, tag).CycleCount, 112u);  // 49999 mWh drained so far
  // Going down to 29000 drains 1001 more, reaching 51000 mWh, so the count goes from 112 to 113.
  ASSERT_EQ(run_tool("kqmachine battery set charge=29000"), 0);
  EXPECT_EQ(info_of(h, tag).CycleCount, 113u);
  CloseHandle(h);
}

TEST_F(BatteryDevices, RequestsThatDoNotFitFail) {
  HANDLE h = open(kPath1);
  ULONG tag = tag_of(h);
  BYTE out[64];
  DWORD n = 0;
  ULONG wait = 0;
  BATTERY_QUERY_INFORMATION q{tag, BatteryInformation, 0};
  BATTERY_WAIT_STATUS w{tag, 0, 0, 0, 0};
  // Each case feeds one malformed request to DeviceIoControl and names the error it must fail
  // with.
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD in_size;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"tag without a wait time", IOCTL_BATTERY_QUERY_TAG, &wait, 0, 4, ERROR_INVALID_USER_BUFFER},
      {"short query", IOCTL_BATTERY_QUERY_INFORMATION, &q, 8, 64, ERROR_INVALID_USER_BUFFER},
      {"information into 20 bytes", IOCTL_BATTERY_QUERY_INFORMATION, &q, sizeof q, 20, ERROR_INSUFFICIENT_BUFFER},
      {"status into 8 bytes", IOCTL_BATTERY_QUERY_STATUS, &w, sizeof w, 8, ERROR_INVALID_USER_BUFFER},
      {"unknown control code", CTL_CODE(FILE_DEVICE_BATTERY, 0x30, METHOD_BUFFERED, FILE_READ_ACCESS), &wait, 4, 4,
       ERROR_INVALID_FUNCTION},
      {"charge control", IOCTL_BATTERY_SET_INFORMATION, &q, sizeof q, 0, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DeviceIoControl(h, c.code, const_cast<void*>(c.in), c.in_size, out, c.out_size, &n, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Two characters, 4 bytes, cannot hold "KQB-4C60", so the name query fails with
  // ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[2];
  EXPECT_FALSE(query(h, tag, BatteryDeviceName, small, sizeof small, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A tag never issued fails the same way as a tag of a removed battery.
  EXPECT_FALSE(query(h, tag + 1000, BatteryInformation, out, sizeof out, &n));  // a tag never given
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(h);

  // Queries need read access.
  HANDLE attributes_only = open(kPath1, 0);
  ASSERT_NE(attributes_only, INVALID_HANDLE_VALUE);
  EXPECT_EQ(tag_of(attributes_only), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(attributes_only);
}

class NoBattery : public MachineTest {
 protected:
  // An empty battery list leaves the AC adapter as the only device of the Battery class.
  Json::Value image_overrides() const override { return json(R"({"power": {"batteries": []}})"); }
};

TEST_F(NoBattery, NoInterfacesAndNoDevice) {
  EXPECT_TRUE(battery_paths().empty());
  EXPECT_EQ(battery_class_devices(0), std::vector<std::wstring>{L"ACPI\\ACPI0003\\2"});
  EXPECT_EQ(open(kPath1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

class TwoBatteries : public MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"power": {"ac_online": false, "batteries": [
      {"name": "MAIN", "unique_id": "A1", "chemistry": "LION", "designed_capacity": 45000, "full_capacity": 40000,
       "remaining_capacity": 20000, "rate": -6000, "voltage": 11400},
      {"name": "SLICE", "unique_id": "B2", "chemistry": "LiP", "designed_capacity": 30000, "full_capacity": 29000,
       "remaining_capacity": 29000, "rate": -3000, "voltage": 11100}]}})");
  }
};

TEST_F(TwoBatteries, EachSlotAnswersForItsOwnBattery) {
  // Interfaces are listed in slot order.
  ASSERT_EQ(battery_paths(), (std::vector<std::wstring>{kPath1, kPath2}));
  HANDLE h1 = open(kPath1), h2 = open(kPath2);
  ULONG t1 = tag_of(h1), t2 = tag_of(h2);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(text_of(h2, t2, BatteryDeviceName), L"SLICE");
  EXPECT_EQ(info_of(h2, t2).FullChargedCapacity, 29000u);
  EXPECT_EQ(status_of(h1, t1).Capacity, 20000u);
  // A tag names one battery: the other slot does not know it.
  BATTERY_STATUS s{};
  // A tag is only valid on the slot that issued it; slot 2 rejects slot 1's tag with
  // ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(status_of(h2, BATTERY_WAIT_STATUS{t1, 0, 0, 0, 0}, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(run_tool("kqmachine battery set --battery 2 present=no"), 0);
  EXPECT_EQ(battery_paths(), std::vector<std::wstring>{kPath1});
  // Removing battery 2 leaves slot 1's battery, and its tag, untouched.
  EXPECT_EQ(tag_of(h1), t1);
  CloseHandle(h1);
  CloseHandle(h2);
}

// Batteries read from the host's power_supply folder come and go without events; the
// next enumeration or query sees them.
class HostBatteries : public MachineTest {
 protected:
  // Files are written under the test root's sysfs folder, the same folder the power source is
  // pointed at below.
  void write(const std::string& rel, const std::string& text) { PowerSupplyTree(root() + "/sysfs").set(rel, text); }
  // Values are in sysfs micro-units, so energy_full_design 48000000 is read as 48000 mWh;
  // power_now is a positive 7000000 while the status says discharging.
  void battery(const std::string& serial) {
    write("BAT0/type", "Battery");
    write("BAT0/status", "Discharging");
    write("BAT0/model_name", "HOSTCELL");
    write("BAT0/serial_number", serial);
    write("BAT0/energy_now", "21000000");
    write("BAT0/energy_full", "42000000");
    write("BAT0/energy_full_design", "48000000");
    write("BAT0/power_now", "7000000");
    write("BAT0/voltage_now", "11800000");
  }
};

TEST_F(HostBatteries, SlotsFollowTheHostsBatteries) {
  write("AC/type", "Mains");
  write("AC/online", "0");
  battery("111");
  // The source is switched only after the files exist, so the first enumeration already finds
  // BAT0.
  power::set_source("host", root() + "/sysfs");
  ASSERT_EQ(battery_paths(), std::vector<std::wstring>{kPath1});
  HANDLE h = open(kPath1);
  ULONG first = tag_of(h);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(text_of(h, first, BatteryDeviceName), L"HOSTCELL");
  EXPECT_EQ(info_of(h, first).DesignedCapacity, 48000u);
  // 21000 mWh * 3600 / 7000 mW = 10800 seconds, so the positive power_now is taken as a drain.
  EXPECT_EQ(estimated_time(h, first, 0), 21000u * 3600 / 7000);

  // Deleting the battery folder is the host removing it: no interface and no tag, with no event
  // needed.
  fs::remove_all(fs::path(root()) / "sysfs" / "BAT0");
  EXPECT_TRUE(battery_paths().empty());
  EXPECT_EQ(tag_of(h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Another battery in its place (seen first by a query this time) has another tag.
  battery("222");
  // The query comes before any enumeration and still finds the new battery and gives it a new tag.
  ULONG second = tag_of(h);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(text_of(h, second, BatterySerialNumber), L"222");
  EXPECT_EQ(battery_paths(), std::vector<std::wstring>{kPath1});
  CloseHandle(h);
}

// A status wait on a host battery ends with the host's change, not at its time-out.
TEST_F(HostBatteries, AStatusWaitEndsWithTheHostsChange) {
  write("AC/type", "Mains");
  write("AC/online", "0");
  battery("111");
  power::set_source("host", root() + "/sysfs");
  HANDLE h = open(kPath1);
  ULONG tag = tag_of(h);
  BATTERY_STATUS before = status_of(h, tag);
  ASSERT_EQ(before.PowerState, static_cast<ULONG>(BATTERY_DISCHARGING));
  std::thread plug([&] {
    // Once the wait watches the host, the adapter is plugged in.
    EXPECT_TRUE(eventually([] { return power::HostPowerWatch::status().reading.has_value(); }));
    write("AC/online", "1");
    write("BAT0/status", "Charging");
  });
  auto start = std::chrono::steady_clock::now();
  BATTERY_STATUS after{};
  // The timeout is 120 seconds, but the wait must return with the host's change well within 60.
  EXPECT_TRUE(status_of(h, BATTERY_WAIT_STATUS{tag, 120000, before.PowerState, 0, 0xFFFFFFFF}, &after));
  plug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(after.PowerState & BATTERY_POWER_ON_LINE);
  // Once the wait has returned, the watch reports Means::none.
  EXPECT_EQ(power::HostPowerWatch::status().means, power::HostPowerWatch::Means::none);
  CloseHandle(h);
}

}  // namespace
}  // namespace kq::testing
