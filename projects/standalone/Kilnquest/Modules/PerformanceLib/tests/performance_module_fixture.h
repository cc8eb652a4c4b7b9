// The performance module in this test program as the service runs it: the schedule
// timer and the RPC service registered beside the paths and settings plug-ins, the
// module made and run by its hooks, kqctl as the user interface of session 1, and the
// module's dashboard events as this process receives them.
#pragma once
#include <json/value.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/errors.h"
#include "event_routing/routing_module.h"
#include "kq/testing/host_process.h"
#include "performance_module.h"
#include "power_fixture.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "ui_client.h"
#include "utils/json_helpers.h"

namespace performance_test {

using namespace power_test;
using kq::testing::json;

inline constexpr char kStatusEvent[] = "app.Performance.DashboardStatus";
inline constexpr wchar_t kAutoACMode[] = L"zecfg://usercfg/Performance/BatteryAutoACMode";
inline constexpr wchar_t kAutoDCMode[] = L"zecfg://usercfg/Performance/BatteryAutoDCMode";
inline constexpr wchar_t kAutoACProfile[] = L"zecfg://usercfg/Performance/BatteryAutoACProfile";
inline constexpr wchar_t kAutoDCProfile[] = L"zecfg://usercfg/Performance/BatteryAutoDCProfile";
inline constexpr wchar_t kWifiEnable[] = L"zecfg://usercfg/Performance/WifiEnable";

class PerformanceModuleTest : public PowerTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = PowerTest::image_overrides();
    Json::Value kqctl;
    kqctl["path"] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\kqctl.exe";
    kqctl["target"] = "kqctl";
    image["programs"].append(kqctl);
    for (const char* name : {"tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats"})
      image["libraries"][0]["names"].append(name);
    return image;
  }

  void SetUp() override {
    PowerTest::SetUp();
    auto plugins = tyk::standalone::GetPluginManager();
    timer = std::make_shared<tyk::standalone::ScheduleTimer>();
    plugins->Register(timer);
    rpc = std::make_shared<tyk::standalone::RpcSvc>();
    plugins->Register(rpc);
    events = rpc->RegisterEventHandler(kStatusEvent, [this](const std::string&, const Json::Value& data) {
      std::lock_guard hold(statusLock);
      statuses.push_back(data);
      statusArrived.notify_all();
    });
  }

  void TearDown() override {
    ui.reset();
    if (started) batt::StopPerformanceModule();
    events = {};
    auto plugins = tyk::standalone::GetPluginManager();
    for (const wchar_t* name : {L"RPC", L"ScheduleTimer", L"PerfMeter"})
      plugins->Register(std::make_shared<VacantPlugin>(name));
    rpc.reset();
    timer.reset();
    PowerTest::TearDown();
  }

  // The module made and run as the service's init and run steps do.
  batt::PerformanceModule& StartModule() {
    EXPECT_TRUE(batt::InitPerformanceModule());
    started = true;
    batt::StartPerformanceModule();
    return *batt::GetPerformanceModule();
  }

  void StopModule() {
    batt::StopPerformanceModule();
    started = false;
  }

  // A request of the user interface, answered in this process; its JSON result.
  Json::Value Call(const std::string& method, const Json::Value& params) {
    Json::Value result, error;
    EXPECT_TRUE(rpc->SendRequest(method, params, result, error)) << method;
    EXPECT_TRUE(error.isNull()) << tyk::json::to_compact_string(error);
    return result;
  }

  // A request, whether the module takes it or not.
  void Request(const std::string& method, const Json::Value& params) { Refused(method, params); }

  // True when the module refuses the request: its handler answers false, so the caller
  // hears that nobody processed it.
  bool Refused(const std::string& method, const Json::Value& params) {
    Json::Value result, error;
    try {
      return !rpc->SendRequest(method, params, result, error);
    } catch (const tyk::event_routing::request_was_not_processed&) {
      return true;
    }
  }

  // The dashboard events received so far, in arrival order.
  std::vector<Json::Value> Statuses() {
    std::lock_guard hold(statusLock);
    return statuses;
  }

  // Waits until an event's "profile" is `profile`; true when one came.
  bool WaitForProfile(const Json::Value& profile) {
    std::unique_lock hold(statusLock);
    return statusArrived.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const auto& status : statuses)
        if (status["profile"] == profile) return true;
      return false;
    });
  }

  // The mode manager has applied and stored `profile`, and the module has heard so.
  void WaitUntilApplied(int32_t profile) {
    EXPECT_TRUE(kq::testing::eventually([&] {
      Json::Value status = Call("app.Performance.GetDashboardStatus", Json::Value());
      return status["profile"] == json(R"({"currentValue": )" + std::to_string(profile) + "}") &&
             SettingDword(kCurrentProfile) == static_cast<uint32_t>(profile);
    })) << profile;
  }

  // kqctl listening as the user interface of session 1 (answering requests with `answer`),
  // once its endpoint answers.
  kq::testing::HostProcess& Listen(const std::string& pattern, const std::string& answer = "") {
    ui = kq_service_testing::listen(1, pattern, answer);
    namespace rpc_ns = tyk::event_routing::rpc;
    EXPECT_TRUE(kq::testing::eventually([] {
      return rpc_ns::detail::rpc_module()->CreatePublicEndpoint({L"KilnquestGuiEndpoint", 1, {}}, 1u);
    }));
    return *ui;
  }

  // The data of the next event the listening user interface printed, or null.
  Json::Value NextUiEvent(int timeout_ms = 20000) { return kq_service_testing::next_json_line(*ui, timeout_ms)["data"]; }

  static Json::Value Transition(int32_t from, int32_t to) {
    Json::Value profile;
    profile["currentValue"] = "transition";
    profile["transitionFrom"] = from;
    profile["transitionTo"] = to;
    return profile;
  }

  static Json::Value Profile(int32_t profile) {
    Json::Value value;
    value["currentValue"] = profile;
    return value;
  }

  // A PBT_POWERSETTINGCHANGE record of a 4-byte or 1-byte value.
  static std::vector<unsigned char> PowerSetting(const GUID& setting, DWORD value, DWORD length = 4) {
    std::vector<unsigned char> record(sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD));
    auto* data = reinterpret_cast<POWERBROADCAST_SETTING*>(record.data());
    data->PowerSetting = setting;
    data->DataLength = length;
    std::memcpy(data->Data, &value, sizeof value);
    return record;
  }

  std::shared_ptr<tyk::standalone::ScheduleTimer> timer;
  std::shared_ptr<tyk::standalone::RpcSvc> rpc;
  tyk::event_routing::registration_handle events;
  std::mutex statusLock;
  std::condition_variable statusArrived;
  std::vector<Json::Value> statuses;
  std::unique_ptr<kq::testing::HostProcess> ui;
  bool started = false;
};

}  // namespace performance_test
