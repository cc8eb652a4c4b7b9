// The optimisation fixture's machine with the schedule timer registered, and what the
// radio and backlight tests look at: the machine's radios, its Wi-Fi adapter and WLAN
// interfaces, the test clock, and the lines of this process's log.
#pragma once
#include <windows.h>

#include <kq_clock.h>
#include <wlanapi.h>

#include <memory>
#include <string>

#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/testing/settled.h"
#include "optimization_fixture.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "wlan_interfaces.h"

namespace radio_test {

using kq::testing::eventually;
namespace radios = kq::machine::radios;

inline constexpr wchar_t kTurnOffBluetooth[] = L"zecfg://usercfg/Custom/TurnOffBluetooth";
inline constexpr wchar_t kTurnOffWifi[] = L"zecfg://usercfg/Custom/TurnOffWifi";
inline constexpr wchar_t kBluetoothIdle[] = L"zecfg://usercfg/Custom/BluetoothIdle";
inline constexpr wchar_t kWifiIdle[] = L"zecfg://usercfg/Custom/WifiIdle";
inline constexpr wchar_t kUserBluetoothState[] = L"zecfg://usercfg/Performance/UserBluetoothState";
inline constexpr wchar_t kUserWifiState[] = L"zecfg://usercfg/Performance/UserWifiState";
inline constexpr char kHeadphones[] = "00:1a:7d:da:71:13";

class RadioTest : public optimization_test::OptimizationTest {
 protected:
  // The image's programs and libraries of the radios, which the fixture's own lists replace.
  Json::Value image_overrides() const override {
    Json::Value image = OptimizationTest::image_overrides();
    image["programs"].append(kq::testing::json(
        R"({"path": "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "target": "powershell"})"));
    image["programs"].append(kq::testing::json(
        R"({"path": "C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe", "target": "powershell32",
            "wow64": true})"));
    image["libraries"].append(kq::testing::json(R"({"folder": "C:\\Windows\\System32", "names": ["btstackradio"]})"));
    image["libraries"].append(kq::testing::json(R"({"folder": "C:\\Windows\\SysWOW64", "names": ["btstackradio"]})"));
    return image;
  }

  void SetUp() override {
    OptimizationTest::SetUp();
    timer = std::make_shared<tyk::standalone::ScheduleTimer>();
    tyk::standalone::GetPluginManager()->Register(timer);
  }

  void TearDown() override {
    tyk::standalone::GetPluginManager()->Register(std::make_shared<power_test::VacantPlugin>(L"ScheduleTimer"));
    timer.reset();
    OptimizationTest::TearDown();
  }

  static radios::Radio TheRadio(const char* kind) {
    auto list = radios::list(kq::machine::db(), kind);
    return list.empty() ? radios::Radio{} : list.front();
  }
  static bool BluetoothOn() { return TheRadio(radios::kBluetooth).working(); }
  // The Wi-Fi adapter runs (it is enabled), whatever its radio's switches say.
  static bool WifiAdapterRuns() { return TheRadio(radios::kWifi).device_running; }
  // The WLAN interfaces as the WLAN API lists them; -1 when it cannot be asked.
  static int WlanInterfaces() { return kq_service_testing::wlan_interfaces(); }

  // Time passes on the machine's clock, once every thread of the process sleeps; timers
  // that fall due fire.
  static void Advance(DWORD ms) {
    ASSERT_TRUE(kq::testing::settled());
    kq_clock_advance(ms);
  }
  // Waits until the log holds the text at least `count` times.
  bool WaitLogged(const std::string& text, size_t count = 1) {
    return eventually([&] { return CountLogged(text) >= count; });
  }

  std::shared_ptr<tyk::standalone::ScheduleTimer> timer;
};

}  // namespace radio_test
