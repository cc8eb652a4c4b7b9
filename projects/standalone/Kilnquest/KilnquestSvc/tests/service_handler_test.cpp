// The service handler's callbacks in a process of their own (the handler probe), with
// kqctl as the user interface: what the user interface is told, which plug-ins exist,
// and what reaches the components from the service's power, device and session events.
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "service_log.h"

namespace {

using kq::testing::eventually;
using kq::testing::json;

// image_overrides maps this path to kq_handler_probe; launch runs it through host().
constexpr wchar_t kProbe[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\kq_handler_probe.exe";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
// Device instance ids that interface_path turns into device interface paths for the device events.
constexpr wchar_t kWifi[] = L"PCI\\VEN_8086&DEV_A0F0&SUBSYS_02448086&REV_20\\3&11583659&0&A3";
constexpr wchar_t kEthernet[] = L"PCI\\VEN_10EC&DEV_8168&SUBSYS_380117AA&REV_15\\4&2E3A1F7B&0&00E4";
// The interface class under which interface_path looks up each adapter's interface.
constexpr wchar_t kNetInterfaces[] = L"{cac88484-7515-4c03-82e6-71a87abac361}";
// The power setting identifier passed with the "power" commands in the stop and shutdown test.
constexpr char kAcDc[] = "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548";

using kq_service_testing::LogLine;

// The probe speaks in lines: each command is written as one line and answered by one line that
// starts with the command's word. probe_ is null whenever no probe is running.
class ServiceHandlerTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\kq_handler_probe.exe",
                                  "target": "kq_handler_probe", "wow64": true},
                                 {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\kqctl.exe",
                                  "target": "kqctl"}]})");
  }

  // A running probe is quit rather than abandoned, so its exit status is checked in every test.
  void TearDown() override {
    if (probe_) quit();
    MachineTest::TearDown();
  }

  // Ends the probe; a fault while it ends is a failure, not a quiet exit.
  void quit() {
    probe_->write_line("quit");
    EXPECT_EQ(probe_->wait(), 0);
    probe_.reset();
  }

  void launch() { probe_ = std::make_unique<kq::testing::HostProcess>(host(kProbe), std::vector<std::string>{}); }

  // The command's answer line.
  std::string send(const std::string& command) {
    probe_->write_line(command);
    std::string reply;
    EXPECT_TRUE(probe_->read_line(&reply, 60000)) << command;
    return reply;
  }

  std::vector<LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }

  // The first line that ends with the text.
  const LogLine* find(const std::vector<LogLine>& lines, const std::string& text) const {
    for (const auto& l : lines)
      if (l.ends_with(text)) return &l;
    return nullptr;
  }

  // Re-reads the whole log on each try until eventually gives up; logged_now reads it once.
  bool logged(const std::string& text) const {
    return eventually([&] { return find(log(), text) != nullptr; });
  }

  bool logged_now(const std::string& text) const { return find(log(), text) != nullptr; }

  // Lines that contain the text.
  long count(const std::string& text) const {
    long n = 0;
    for (const auto& l : log()) n += l.text.find(text) != std::string::npos;
    return n;
  }

  // Empties the log in place (the service keeps it open).
  void clear_log() const { std::ofstream(host(kLog), std::ios::trunc); }

  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  " + l.text + "\n";
    return out;
  }

  // kqctl in the user's session; its answer line.
  std::string ask_over_rpc(int* status = nullptr) {
    std::string output;
    int code = run_tool("kqctl --session 1 call app.utils.IsServiceInitialized", &output);
    if (status) *status = code;
    return output;
  }

  // A user setting as kqmachine prints it ("" when there is none).
  std::string setting(const std::string& name) {
    std::string output;
    if (run_tool("kqmachine settings get zecfg://usercfg/Performance/" + name, &output) != 0) return "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  bool setting_becomes(const std::string& name, const std::string& value) {
    return eventually([&] { return setting(name) == value; });
  }

  // The UTF-8 interface path of the adapter under kNetInterfaces, with an empty reference string.
  static std::string interface_path(const wchar_t* instance) {
    return kq::text::to_utf8(kq::machine::device_interface_path(instance, kNetInterfaces, L""));
  }

  std::unique_ptr<kq::testing::HostProcess> probe_;
};

// IsServiceInitialized is answered false between init and run and true from run on, and a stop
// releases every plug-in and the endpoint with them.
TEST_F(ServiceHandlerTest, TheUserInterfaceLearnsThatTheServiceIsInitialisedOnceRunHasFinished) {
  launch();
  ASSERT_EQ(send("init"), "init 1");
  // The exact plug-in list after init, in this order.
  EXPECT_EQ(send("plugins"),
            "plugins ProductParamsProvider Paths SettingsSvc ScheduleTimer ParametersExtractor RPC DorvakReporter "
            "GeneralManager PerfMeter Performance");
  EXPECT_EQ(ask_over_rpc(), "{\"error\":null,\"result\":false}\n");
  ASSERT_EQ(send("run"), "run");
  EXPECT_EQ(ask_over_rpc(), "{\"error\":null,\"result\":true}\n");
  // The settings requests are served from run on.
  std::string output;
  EXPECT_EQ(run_tool("kqctl --session 1 call app.Settings.GetVersionType", &output), 0) << output;

  ASSERT_EQ(send("stop"), "stop 1");
  EXPECT_EQ(send("plugins"), "plugins") << "every plug-in is released";
  // The flag stays true after stop even though the plug-ins are gone.
  EXPECT_EQ(send("ask"), "ask true") << "and stays initialised";
  int status = 0;
  ask_over_rpc(&status);
  EXPECT_EQ(status, 3) << "the service's endpoint went with the RPC plug-in";
}

// The extractor's parameters come from the registry's product key and from the settings service.
TEST_F(ServiceHandlerTest, InitRegistersTheProductsParametersExtractor) {
  // /reg:32 writes into the 32-bit registry view, which the wow64 probe reads.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\Zentu Software\\Kilnquest' /v Version /d 5.12.300.0 /f /reg:32"),
            0);
  launch();
  ASSERT_EQ(send("init"), "init 1");
  std::string reply = send("params");
  // rfind at position 0 is a prefix test; the JSON starts after the seven characters of "params ".
  ASSERT_EQ(reply.rfind("params ", 0), 0u) << reply;
  Json::Value params = json(reply.substr(7));
  EXPECT_EQ(params["p_pro"], json(R"(["Product", 134])"));
  EXPECT_EQ(params["p_vep"], json(R"(["ProductVersionPrimary", 5])")) << "the product key of the service's view";
  EXPECT_EQ(params["p_osv"], json(R"(["OSVersion", "10.0"])"));
  EXPECT_EQ(params["p_lid"], json(R"(["OSRegionalSettings", "en-us"])"));
  EXPECT_EQ(params["p_vty"], json(R"(["VersionType", "Beta"])")) << "through the settings service";
  ASSERT_EQ(send("stop"), "stop 1");
  // After stop the extractor is gone with the other plug-ins.
  EXPECT_EQ(send("params"), "params none");
}

// With the automatic battery mode set, the same power event runs once before a stop and once
// before a shutdown.
TEST_F(ServiceHandlerTest, AStopReturnsToProfileZeroAPreshutdownKeepsTheProfileInForce) {
  // On battery the profile becomes 1 by itself.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/Performance/BatteryAutoDCMode 1"), 0);
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/Performance/BatteryAutoDCProfile 1"), 0);
  for (const char* end : {"stop", "shutdown"}) {
    SCOPED_TRACE(end);
    launch();
    ASSERT_EQ(send("init"), "init 1");
    ASSERT_EQ(send("run"), "run");
    // The system's record of the source change is gone once the callback has returned.
    ASSERT_EQ(send(std::string("power 32787 ") + kAcDc + " 1"), "power");
    // The profile turns to 1 on its own after the power event.
    ASSERT_TRUE(setting_becomes("BatteryCurrentProfile", "1")) << dump();
    ASSERT_EQ(send(end), std::string(end) + " 1");
    // A stop puts the profile back to "0"; a shutdown leaves "1" in force.
    EXPECT_EQ(setting("BatteryCurrentProfile"), std::string(end) == "stop" ? "0" : "1");
    EXPECT_EQ(send("plugins"), "plugins");
    quit();
  }
  EXPECT_TRUE(logged("serviceShutdown: Service Shutdown")) << dump();
}

TEST_F(ServiceHandlerTest, DebugLoggingLetsLevelZeroThroughFromInitOn) {
  // The log is emptied before each run so the first run's lines cannot satisfy the second.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    clear_log();
    ASSERT_EQ(run_tool(std::string("kqmachine settings set zecfg://usercfg/General/DebugLogging ") + (debug ? "1" : "0")),
              0);
    launch();
    ASSERT_EQ(send("init"), "init 1");
    ASSERT_EQ(send("session 5 1"), "session");
    ASSERT_TRUE(logged("Session change notification (stateChange: 5, session: 1)")) << dump();
    for (const char* text : {"batt::PerformanceModule::SessionChanged", "batt::ModeManager::SessionChanged"}) {
      const LogLine* line = find(log(), text);
      // The hooks' lines appear only with DebugLogging on, and then at level 0.
      EXPECT_EQ(line != nullptr, debug) << text << "\n" << dump();
      if (line) {
        EXPECT_EQ(line->level, 0);
      }
    }
    quit();
  }
}

TEST_F(ServiceHandlerTest, PowerEventsReachThePerformanceModuleOnTheTimerThreadFromACopy) {
  launch();
  ASSERT_EQ(send("init"), "init 1");
  // The reply is "thread " followed by the caller's thread id.
  std::string caller = send("thread").substr(7);
  // The record is wiped as soon as the callback returns; the module reads the copy.
  ASSERT_EQ(send("power 32787 a7ad8041-b45a-4cae-87a3-eecbb468a9e1 57"), "power");
  ASSERT_TRUE(logged("The remaining battery capacity has changed: 57")) << dump();
  const LogLine* handled = find(log(), "The remaining battery capacity has changed: 57");
  ASSERT_NE(handled, nullptr);
  // The handling line must carry a different thread id from the one that sent the command.
  EXPECT_NE(handled->thread, std::stoul(caller)) << "not on the caller's thread";

  // A status change carries no setting.
  ASSERT_EQ(send("power 10"), "power");
  // The line must appear exactly once in the whole log; a second copy fails the check.
  EXPECT_TRUE(eventually([&] { return count("Power event notification, source change: 1") == 1; })) << dump();
}

// Each case is followed either by the Wi-Fi flag's new value or, for a filtered event, by proof
// that nothing was scheduled.
TEST_F(ServiceHandlerTest, OnlyWirelessAdapterArrivalsAndRemovalsSetTheWifiFlag) {
  launch();
  ASSERT_EQ(send("init"), "init 1");
  const std::string wifi = interface_path(kWifi), ethernet = interface_path(kEthernet);
  // The same device text under another interface class, made by dropping the path's four-character
  // "\\?\" prefix.
  const std::string ignored = "\\\\?\\{5d624f94-8850-40c3-a3fa-a4fd2080baf3}#wifi#" + wifi.substr(4);
  struct Case {
    DWORD type;
    DWORD device_type;
    std::string path;
    const char* flag;  // the Wi-Fi flag afterwards, or null when the event is filtered
  } cases[] = {
      {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, wifi, "0"},
      {DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_DEVICEINTERFACE, wifi, nullptr},
      {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, ethernet, nullptr},
      {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, ignored, nullptr},
      {DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, wifi, nullptr},
      {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, "\\\\?\\pci#nothing#{cac88484-7515-4c03-82e6-71a87abac361}",
       nullptr},
      {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, wifi, "1"},
  };
  // The log is emptied before each case so its lines are counted alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.type));
    clear_log();
    ASSERT_EQ(send("device " + std::to_string(c.type) + " " + std::to_string(c.device_type) + " " + c.path), "device");
    if (c.flag) {
      EXPECT_TRUE(logged("Device Event notification device: " + c.path)) << dump();
      EXPECT_TRUE(setting_becomes("WifiEnable", c.flag));
    } else {
      // A filtered event schedules nothing: once a later accepted one has been handled,
      // its line is the only one.
      ASSERT_EQ(send("device 32768 5 " + wifi), "device");
      ASSERT_TRUE(logged("Device Event notification device: " + wifi)) << dump();
      Sleep(200);
      EXPECT_EQ(count("Device Event notification (eventType:"), 1) << dump();
    }
  }
}

TEST_F(ServiceHandlerTest, TheWifiFlagFollowsAdaptersWithAWifiMediumAlone) {
  launch();
  ASSERT_EQ(send("init"), "init 1");
  // The adapter's medium is its driver key's "*PhysicalMediaType".
  HKEY device;
  // The adapter's Enum key holds a Driver value that names its class key, where the medium is
  // stored.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(L"SYSTEM\\CurrentControlSet\\Enum\\") + kWifi).c_str(), 0,
                          KEY_READ, &device),
            ERROR_SUCCESS);
  wchar_t text[128];
  // RegGetValueW takes the buffer's size in bytes, not characters.
  DWORD size = sizeof text;
  ASSERT_EQ(RegGetValueW(device, nullptr, L"Driver", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
  RegCloseKey(device);
  const std::wstring driver_key = std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\Class\\") + text;
  // Wireless LAN, native 802.11 and wired WAN count for Wi-Fi; an Ethernet or an unknown
  // medium does not.
  for (DWORD medium : {1u, 9u, 17u, 14u, 0u}) {
    SCOPED_TRACE(medium);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, driver_key.c_str(), L"*PhysicalMediaType", REG_DWORD, &medium,
                              sizeof medium),
              ERROR_SUCCESS);
    clear_log();
    ASSERT_EQ(send("device 32768 5 " + interface_path(kWifi)), "device");
    // Only media 1, 9 and 17 produce the event line; the others leave none after 200 ms.
    if (medium == 1 || medium == 9 || medium == 17) {
      EXPECT_TRUE(logged("Device Event notification device: " + interface_path(kWifi))) << dump();
    } else {
      Sleep(200);
      EXPECT_EQ(count("Device Event notification"), 0) << dump();
    }
  }
}

// Debug logging is on so the hooks' lines can be counted.
TEST_F(ServiceHandlerTest, ALogonReachesTheSessionHooksAndOtherChangesOnlyTheSessionTable) {
  // The hooks log at the debug level.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/DebugLogging 1"), 0);
  launch();
  ASSERT_EQ(send("init"), "init 1");
  ASSERT_EQ(send("session 7 1"), "session");
  // The notification line is logged before the probe answers, so logged_now needs no waiting.
  EXPECT_TRUE(logged_now("Session change notification (stateChange: 7, session: 1)")) << dump();
  // After the change with 7, the ModeManager hook has not logged.
  EXPECT_EQ(count("SessionChanged: batt::ModeManager::SessionChanged"), 0) << dump();
  ASSERT_EQ(send("session 5 2"), "session");
  EXPECT_TRUE(logged_now("Session change notification (stateChange: 5, session: 2)")) << dump();
  // Only the change with 5 reaches the ModeManager hook and the Visual Effects notification, once
  // each.
  EXPECT_EQ(count("SessionChanged: batt::ModeManager::SessionChanged"), 1) << dump();
  EXPECT_EQ(count("session changed notification: Visual Effects"), 1) << dump();
}

}  // namespace
