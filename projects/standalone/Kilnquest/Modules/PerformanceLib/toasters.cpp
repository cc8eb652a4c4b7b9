/*
 * Shows user-interface toasters for the performance module without blocking the caller.
 * ShowToaster hands each URL to a one-shot timer-queue callback that owns its request, sends the
 * ShowToaster RPC and deletes its own timer. The request's mutex makes the callback wait until the
 * creator has stored the timer handle. OnPowerSourceChanged and OnProfileAutoChanged decide
 * whether a toaster is due, and IsToasterEnabled checks its user setting first. Plug-ins are
 * looked up anew on each call, and a missing one skips its step.
 */
#include "toasters.h"

#include <windows.h>

#include <json/value.h>

#include <exception>
#include <memory>
#include <mutex>

#include "battery_figures.h"
#include "log/line_prefix.h"
#include "performance_meter_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr char kShowToaster[] = "app.windowManager.ShowToaster";
constexpr char kProfileOn[] = "kilnquest-on-toaster";
constexpr char kTurnOn[] = "turn-on-kilnquest-toaster";
constexpr wchar_t kAutoDCMode[] = L"zecfg://usercfg/Performance/BatteryAutoDCMode";

// Links a toaster id, found as part of a URL, to the setting that turns that toaster on or off.
struct ToasterSetting {
  const char* id;
  const wchar_t* setting;
};
constexpr ToasterSetting kToasters[] = {
    {kProfileOn, L"zecfg://usercfg/ActionCenter/KQ_Kilnquest_is_now_ON"},
    {kTurnOn, L"zecfg://usercfg/ActionCenter/KQ_Turn_on_Kilnquest"},
};

// One request on its way: a one-shot timer of the timer queue that deletes itself. Its
// creator holds `creating` while the timer is made, so the callback sees the handle.
struct ToasterRequest {
  HANDLE timer = nullptr;
  std::mutex creating;
  std::string url;
};

std::shared_ptr<tyk::standalone::IPluginManager> Plugins() { return tyk::standalone::GetPluginManager(); }

void Send(const std::string& url) {
  auto rpc = tyk::standalone::GetPlugin<tyk::standalone::IRpcSvc>(Plugins());
  if (!rpc) return;
  try {
    TYK_LOG(0, &g_tag, L"Displaying toaster %hs", url.c_str());
    Json::Value params(Json::objectValue);
    params["url"] = url;
    params["forceShow"] = false;
    Json::Value result, error;
    rpc->SendRequest(kShowToaster, params, result, error);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Unable to send ShowToaster request: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"Unable to send ShowToaster request: unknown reason");
  }
}

// Takes ownership, so the request is freed when the callback returns. The lock waits until
// ShowToaster lets go of it, and by then the timer handle is stored.
VOID CALLBACK SendRequest(PVOID context, BOOLEAN) {
  std::unique_ptr<ToasterRequest> request(static_cast<ToasterRequest*>(context));
  HANDLE timer;
  {
    std::lock_guard hold(request->creating);
    timer = request->timer;
  }
  Send(request->url);
  if (auto timers = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(Plugins()))
    timers->DeleteTimer(timer, false);
}

}  // namespace

// Starts true. The first row whose id appears in the text and whose setting reads successfully
// gives the answer.
bool IsToasterEnabled(const std::string& toaster) {
  bool enabled = true;
  for (const auto& row : kToasters) {
    if (toaster.find(row.id) == std::string::npos) continue;
    auto settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(Plugins());
    if (settings && settings->GetBool(row.setting, &enabled) == 0) return enabled;
  }
  return enabled;
}

void ShowToaster(const std::string& url) {
  auto timers = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(Plugins());
  if (!timers) {
    TYK_LOG(7, &g_tag, L"Unable to send ShowToaster request: %hs", "no timer queue");
    return;
  }
  auto request = std::make_unique<ToasterRequest>();
  request->url = url;
  ToasterRequest* raw = request.get();
  // Held until this function returns, so after CreateTimer has written raw->timer. On failure it
  // unlocks before the request, declared earlier, is freed.
  std::unique_lock hold(raw->creating);
  if (!timers->CreateTimer(&raw->timer, SendRequest, raw, 0, 0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    TYK_LOG(7, &g_tag, L"Unable to send ShowToaster request: %hs", "the timer queue refused it");
    return;
  }
  request.release();  // the callback owns it now
}

// For example, 250 seconds gives 4 minutes and "?toaster=kilnquest-on-toaster&TIMEREMAINING=4".
// Below 60 seconds, no time is added.
std::string ProfileOnToasterUrl(int32_t remainingSeconds) {
  std::string url = std::string("?toaster=") + kProfileOn;
  const int32_t minutes = remainingSeconds / 60;
  if (minutes > 0) url += "&TIMEREMAINING=" + std::to_string(minutes);
  return url;
}

void OnPowerSourceChanged(int source, int32_t profile) {
  // Only a change to battery while profile 0 is in force can show the turn-on toaster.
  if (source != 1 || profile != 0) return;
  bool autoDC = true;
  if (auto settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(Plugins()))
    settings->GetBool(kAutoDCMode, &autoDC);
  // Automatic switching takes over on battery.
  if (autoDC) return;
  if (!IsToasterEnabled(kTurnOn)) return;
  ShowToaster(std::string("?toaster=") + kTurnOn);
}

void OnProfileAutoChanged(int32_t profile) {
  TYK_LOG(0, &g_tag, L"batt::OnProfileAutoChanged");
  // Profile 0 or a disabled toaster shows nothing. Remaining starts at 0, so a time that is not
  // reported adds no parameter.
  if (profile == 0 || !IsToasterEnabled(kProfileOn)) return;
  Json::Value battery(Json::objectValue);
  if (auto meter = tyk::standalone::GetPlugin<PerfMeter::PerformanceMeterModule>(Plugins()))
    meter->GetBatteryStatus(battery);
  int32_t remaining = 0;
  bool charging = false;
  ReportedRemainingTime(battery, remaining, charging);
  ShowToaster(ProfileOnToasterUrl(remaining));
}

}  // namespace batt
