// The module's face to the user interface: the app.Performance.* requests and the
// dashboard status. A handler that refuses a request returns false and leaves result and
// error alone, so that the caller hears the request failed; one it carries out answers
// the result true.
#include <windows.h>
#include <json/value.h>
#include <powrprof.h>

#include <stdexcept>

#include "log/line_prefix.h"
#include "performance_meter_module.h"
#include "performance_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "utils/json_helpers.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr const char* kSetProfile = "app.Performance.SetProfile";
constexpr const char* kSetDeviceEnable = "app.Performance.SetDeviceEnable";
constexpr const char* kSetBrightness = "app.Performance.SetBrightness";
constexpr const char* kGetDashboardStatus = "app.Performance.GetDashboardStatus";
constexpr const char* kDashboardStatus = "app.Performance.DashboardStatus";

// Thirty seconds in nanoseconds; a profile change that completed less than this before the status
// is built counts as recent.
constexpr int64_t kRecentChangeNs = 30'000'000'000;

// A number with an integral value in the signed 32-bit range (1.0 counts; text,
// booleans and fractions do not).
bool json_integer(const Json::Value& value, int32_t& out) {
  // Booleans are refused outright, whatever the numeric tests make of them; isInt then refuses
  // fractions and values outside 32 bits, so 2.5 and 3e9 fail while 2.0 passes.
  if (value.isBool() || !value.isNumeric() || !value.isInt()) return false;
  out = value.asInt();
  return true;
}

// The optional integer member of a request object.
bool integer_member(const Json::Value& object, const char* name, int32_t& out) {
  // find takes the key as a begin and end pointer, hence the length; an absent member gives null,
  // which reads as not present.
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member && json_integer(*member, out);
}

}  // namespace

void PerformanceModule::RegisterRPC() {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::RegisterRPC");
  auto service = tyk::standalone::GetPlugin<tyk::standalone::IRpcSvc>(pluginManager);
  if (!service) throw std::runtime_error("Could not register RPC Callbacks for Performance Module");
  rpc = service;
  // Each handler drops the method name and error value and calls a member through the captured
  // this, so the handlers must be gone before the module is.
  service->RegisterHandler(kSetProfile, [this](const std::string&, const Json::Value& params, Json::Value& result,
                                               Json::Value&) { return OnSetProfile(params, result); });
  service->RegisterHandler(kSetDeviceEnable, [this](const std::string&, const Json::Value& params, Json::Value& result,
                                                    Json::Value&) { return OnSetDeviceEnable(params, result); });
  service->RegisterHandler(kSetBrightness, [this](const std::string&, const Json::Value& params, Json::Value& result,
                                                  Json::Value&) { return OnSetBrightness(params, result); });
  service->RegisterHandler(kGetDashboardStatus, [this](const std::string&, const Json::Value&, Json::Value& result,
                                                       Json::Value&) { return OnGetDashboardStatus(result); });
}

void PerformanceModule::UnregisterRPC() {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::UnregisterRPC");
  // The service the handlers went to; each removal waits for its running calls.
  std::shared_ptr<tyk::standalone::IRpcSvc> service = std::move(rpc);
  // Moving rpc out leaves it empty, so a second call, or one after RegisterRPC threw, returns
  // here.
  if (!service) return;
  for (const char* method : {kSetProfile, kSetDeviceEnable, kSetBrightness, kGetDashboardStatus})
    service->UnregisterHandler(method);
}

bool PerformanceModule::OnSetProfile(const Json::Value& params, Json::Value& result) {
  int32_t profile;
  // params is the bare profile number, e.g. 2, not an object; a refusal by ChangeProfile refuses
  // the request too.
  if (!json_integer(params, profile) || !ChangeProfile(profile, false)) return false;
  result = true;
  return true;
}

bool PerformanceModule::OnSetDeviceEnable(const Json::Value& params, Json::Value& result) {
  // wifi and bluetooth are each optional members, handled in that order; any nonzero integer
  // switches the device on.
  if (!params.isObject() || params.empty()) return false;
  bool switched = true;
  int32_t value;
  for (auto [name, change] : {std::pair{"wifi", &PerformanceModule::SwitchWifi},
                              std::pair{"bluetooth", &PerformanceModule::SwitchBluetooth}}) {
    if (!integer_member(params, name, value)) continue;
    // The switch runs without the module lock; its outcome reaches the module through
    // the device events. A failed one shows the unchanged state at once.
    if (!(this->*change)(value != 0)) {
      // A failure does not stop the loop: the other device is still switched, and the request
      // fails if any switch did.
      switched = false;
      std::lock_guard hold(moduleLock);
      // Reported under moduleLock, as OnGetDashboardStatus also builds the status, and only while
      // the module has not stopped.
      if (!stopped) DashboardStatusChanged();
    }
  }
  if (!switched) return false;
  result = true;
  return true;
}

bool PerformanceModule::OnSetBrightness(const Json::Value& params, Json::Value& result) {
  int32_t value;
  // Only integers 0 to 100 inclusive reach the power calls; -1 or 101 is refused first.
  if (!json_integer(params, value) || value < 0 || value > 100 || !SwitchScreenBrightness(value)) return false;
  result = true;
  return true;
}

bool PerformanceModule::SwitchScreenBrightness(int32_t value) {
  // Serialises the scheme writes with the update of brightness, which the dashboard status reads
  // under the same lock.
  std::lock_guard hold(moduleLock);
  GUID* scheme = nullptr;
  if (PowerGetActiveScheme(nullptr, &scheme) != ERROR_SUCCESS) return false;
  // The same percentage goes into the active scheme for battery (DC) and mains (AC); the AC write
  // is tried even if the DC one failed.
  bool dc = PowerWriteDCValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                                   static_cast<DWORD>(value)) == ERROR_SUCCESS;
  bool ac = PowerWriteACValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                                   static_cast<DWORD>(value)) == ERROR_SUCCESS;
  // Activating the scheme again makes Windows apply the values written into it.
  PowerSetActiveScheme(nullptr, scheme);
  LocalFree(scheme);
  // brightness and the answer change only when both writes succeeded.
  if (dc && ac) brightness = static_cast<uint8_t>(value);
  return dc && ac;
}

bool PerformanceModule::OnGetDashboardStatus(Json::Value& result) {
  std::lock_guard hold(moduleLock);
  result = BuildDashboardStatus();
  return true;
}

Json::Value PerformanceModule::BuildDashboardStatus() {
  Json::Value status(Json::objectValue);
  status["bluetooth"]["currentValue"] = bluetoothEnabled;
  status["wifi"]["currentValue"] = wifiEnabled;
  status["brightness"] = brightness;
  Json::Value profile(Json::objectValue);
  // The two differ while a switch is under way: current 0 and target 2 give currentValue
  // "transition", transitionFrom 0 and transitionTo 2; otherwise currentValue is the profile
  // number.
  if (currentProfile != targetProfile) {
    TYK_LOG(2, &g_tag, L"Profile change transition from: %d to: %d", currentProfile, targetProfile);
    profile["currentValue"] = "transition";
    profile["transitionFrom"] = currentProfile;
    profile["transitionTo"] = targetProfile;
  } else {
    TYK_LOG(2, &g_tag, L"Profile status report, current: %d", currentProfile);
    profile["currentValue"] = currentProfile;
  }
  status["profile"] = profile;
  // battery appears only when the meter plug-in is present.
  if (auto meter = tyk::standalone::GetPlugin<PerfMeter::PerformanceMeterModule>(pluginManager)) {
    Json::Value battery(Json::objectValue);
    meter->GetBatteryStatus(battery);
    NormalizeBatteryStatus(battery);
    status["battery"] = battery;
  }
  return status;
}

void PerformanceModule::DashboardStatusChanged() {
  // No event is sent while device switches are pending.
  if (pendingSwitches != 0) return;
  // Exceptions from the lookup, the build or the send are logged here and never reach the caller.
  try {
    auto service = tyk::standalone::GetPlugin<tyk::standalone::IRpcSvc>(pluginManager);
    if (!service) return;
    Json::Value status = BuildDashboardStatus();
    service->SendEvent(kDashboardStatus, status);
    // The compact text is built only when the log level is 0 or below.
    if (tyk::log::get_log_level() <= 0)
      TYK_LOG(0, &g_tag, L"Dashboard status: %S", tyk::json::to_compact_string(status).c_str());
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::DashboardStatusChanged exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::DashboardStatusChanged BUG: nonstandard exception");
  }
}

void PerformanceModule::NormalizeBatteryStatus(Json::Value& battery) {
  try {
    ProfileState profiles;
    profiles.current = currentProfile;
    profiles.target = targetProfile;
    profiles.automatic = automatic;
    // e.g. a completion 10 s before now is recent, one 45 s before is not; lastCompletion 0 means
    // none has completed yet.
    profiles.recent = lastCompletion != 0 && SteadyNowNs() - lastCompletion < kRecentChangeNs;
    // The gains are handed over as a callback, so the mode manager's list is walked only when it
    // is called.
    batt::NormalizeBatteryStatus(battery, figures, profiles, [this] { return CurrentGainPercents(); });
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::NormalizeBatteryStatus exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::NormalizeBatteryStatus BUG: nonstandard exception");
  }
}

GainPercents PerformanceModule::CurrentGainPercents() {
  int64_t maxSum = 0, customSum = 0;
  if (modeManager) {
    // Sums the 0 to 4 ratings: ratings {4,2}, {4,0} and {3,4} give maxSum 11 and customSum 6; with
    // no mode manager both stay 0.
    std::lock_guard list(modeManager->listMutex);
    for (const auto& optimization : modeManager->optimizations) {
      OptimizationStatus rating = optimization->GetStatus();
      maxSum += rating.maxGain;
      customSum += rating.customGain;
    }
  }
  return GainPercentsFromSums(maxSum, customSum);
}

}  // namespace batt
