/*
 * Reports the framework's analytics events (install, update, uninstall, heartbeat and
 * user-interface activity) to the event manager as serialized protobuf messages, gated by
 * settings. SendEvent is the single path: it holds events in postponedEvents until Start, then
 * maps the event id to a category, checks that category's switch, builds the message in
 * CreateEvent and hands the event from MakeEvent to the EventManager. Start brings the reporter up
 * in a fixed order: the host-name and consent switches, the "SendActivity" RPC handler, the
 * settings subscriptions and the daily heartbeat timer, and only then the postponed events. The
 * atomics analyticsEnabled, thirdPartyAnalyticsEnabled and started are read without the lock,
 * while postponedEvents is guarded by the recursive mutex. Stop unregisters the handler,
 * subscriptions and timer and drops the postponed events.
 */
#include "standalone/dorvak_reporter.h"

#include <google/protobuf/util/json_util.h>
#include <json/value.h>

#include <exception>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "gpb/serialize_message.h"
#include "log/line_prefix.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_identity.h"
#include "standalone/product_params_provider.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/dorvak_v4/activity.pb.h"
#include "tyk/framework/gpb/dorvak_v4/heartbeat.pb.h"
#include "tyk/framework/gpb/dorvak_v4/install.pb.h"
#include "tyk/framework/gpb/dorvak_v4/uninstall.pb.h"
#include "tyk/framework/gpb/dorvak_v4/update.pb.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

namespace proto = com::zentu::analytics::v4::proto;

constinit const tyk::log::area_tag g_tag("Dorvak");

constexpr char kSendActivity[] = "app.DorvakReporter.SendActivity";
constexpr char kGetSessionId[] = "app.utils.GetSessionId";
constexpr wchar_t kHostName[] = L"zedef://config/Analytics.Dorvak.v4/HostName";
constexpr wchar_t kThirdPartyConsent[] = L"zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled";
constexpr wchar_t kLastHeartbeat[] = L"zecfg://usercfg/Heartbeat/lastSarnovi";

// OR'd into the provider's product code for every event this reporter creates (see
// EventProductCode).
constexpr uint32_t kProductCodeFlag = 0x40000000;
// One day; the heartbeat timer repeats with this period, and the first heartbeat comes at least
// kHeartbeatMinimum (five minutes) after start.
constexpr DWORD kHeartbeatPeriod = 86400;  // s
constexpr DWORD kHeartbeatMinimum = 300;   // s
constexpr int32_t kNotFound = 3;           // the settings service's "no such property"

// The numbers are the category passed to the event manager, and kNone (0) means "do not send";
// GetEventCategory and CreateEvent choose among them.
enum Category { kNone = 0, kInstall = 1, kHeartbeat = 2, kUpdate = 4, kActivity = 5, kUninstall = 24 };

// The switch of each category of the framework's events.
const wchar_t* category_switch(int category) {
  // kNone and any other unlisted value get no switch, which IsCategoryEnabled turns into
  // "disabled".
  switch (category) {
    case kInstall:
      return L"zedef://config/Analytics.Dorvak.v4/CategoryInstallEnabled";
    case kHeartbeat:
      return L"zedef://config/Analytics.Dorvak.v4/CategoryHeartbeatEnabled";
    case kUpdate:
      return L"zedef://config/Analytics.Dorvak.v4/CategoryUpdateEnabled";
    case kActivity:
      return L"zedef://config/Analytics.Dorvak.v4/CategoryActivityEnabled";
    case kUninstall:
      return L"zedef://config/Analytics.Dorvak.v4/CategoryUninstallEnabled";
    default:
      return nullptr;
  }
}

// Null when the plug-in manager has no settings service; every caller checks for that.
std::shared_ptr<ISettingsSvc> settings_service() { return GetPlugin<ISettingsSvc>(GetPluginManager()); }

// Unlike settings_service, a missing provider is an error (code 6), so the event-building paths
// that need the product code or id fail as a whole.
std::shared_ptr<IProductParamsProvider> params_provider_or_throw() {
  std::shared_ptr<IProductParamsProvider> provider = GetPlugin<IProductParamsProvider>(GetPluginManager());
  if (!provider) throw tyk::exceptions::error(6, "Unable to get IProductParamsProvider interface");
  return provider;
}

// The text of a key of an object, empty when it is missing or holds no text.
std::string text_of(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// The activity that reports a change of the user's consent.
Json::Value consent_activity(const std::string& session_id) {
  Json::Value activity(Json::objectValue);
  Json::Value& common = activity["common"];
  // An empty session id (GetUiSessionId failed) is sent as "0".
  common["session_id"] = session_id.empty() ? "0" : session_id;
  common["test_id"] = "";
  common["test_group_id"] = "";
  common["error_state"] = 0;
  Json::Value& object = activity["object"];
  object["category"] = "SettingsSvc - General";
  object["action"] = "click";
  object["label"] = "Usage data shared with 3rd parties";
  object["view"] = "SettingsSvc - General";
  return activity;
}

// Start or Stop of the registered reporter.
void with_reporter(const wchar_t* failure, void (IDorvakReporter::*call)()) {
  try {
    std::shared_ptr<IDorvakReporter> reporter = GetPlugin<IDorvakReporter>(GetPluginManager());
    if (!reporter) {
      TYK_LOG(7, &g_tag, L"Failed to get DorvakReporter");
      return;
    }
    ((*reporter).*call)();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, failure, e.what());
  }
}

}  // namespace

// Deleting any earlier timer first keeps at most one timer per OwnedTimer; on failure the object
// is left empty, so a later Delete does nothing.
bool DorvakReporter::OwnedTimer::Create(const std::shared_ptr<IScheduleTimer>& timer_queue,
                                        WAITORTIMERCALLBACK callback, void* context, DWORD due_ms, DWORD period_ms) {
  Delete();
  HANDLE made = nullptr;
  if (!timer_queue->CreateTimer(&made, callback, context, due_ms, period_ms, 0)) return false;
  queue = timer_queue;
  handle = made;
  return true;
}

// Clears both members even without a timer, so calling Delete again (destructor after Stop) is
// harmless.
void DorvakReporter::OwnedTimer::Delete() {
  if (queue && handle) queue->DeleteTimer(handle, true);
  handle = nullptr;
  queue.reset();
}

// Registering the RPC handler and reading the host-name switch here lets SendActivity requests be
// postponed before Start; startTime is the origin of the heartbeat's uptime.
DorvakReporter::DorvakReporter() : startTime(std::chrono::steady_clock::now()) {
  RegisterRPC();
  DorvakSwitch();
}

// Order: timer, then settings subscriptions, then the RPC handler; exchange(false) makes the
// handler removal happen at most once, through the service saved at registration rather than a new
// lookup.
DorvakReporter::~DorvakReporter() {
  try {
    heartbeatTimer.Delete();
    if (gdprNotificationId || hostNameNotificationId) UnregisterSettingsChangeNotif();
    if (rpcRegistered.exchange(false))
      if (std::shared_ptr<IRpcSvc> rpc = rpcSvc.lock()) rpc->UnregisterHandler(kSendActivity);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::DorvakReporter::~DorvakReporter exception: %hs", e.what());
  }
}

// Throws tyk::exceptions::error 6 when the product parameters provider is missing.
uint32_t DorvakReporter::EventProductCode() { return params_provider_or_throw()->GetProductCode() | kProductCodeFlag; }

// FILETIME counts 100-ns ticks since 1601; dividing by 10^7 gives seconds, and 11644473600 s
// separate 1601 from 1970.
int64_t DorvakReporter::UnixTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Examples with period 86400 and minimum 300: last = now-3600 gives 82800; last = now-86300 gives
// 100, raised to 300; last = 0 (never sent) or a future last wraps above the period and gives 300.
DWORD DorvakReporter::FirstDueSeconds(int64_t last, int64_t now, DWORD period, DWORD minimum) {
  // In 32 bits: a moment in the past or more than a period ahead wraps out of range.
  const DWORD delay = static_cast<DWORD>(last) + period - static_cast<DWORD>(now);
  return delay > period || delay < minimum ? minimum : delay;
}

// The JSON is serialized and parsed as protobuf JSON; unknown fields or wrong types fail the
// conversion, which is logged with the text and answered false.
bool DorvakReporter::FillFromJson(const Json::Value& data, google::protobuf::Message& message) {
  const std::string text = tyk::json::to_compact_string(data);
  const auto status = google::protobuf::util::JsonStringToMessage(text, &message);
  if (status.ok()) return true;
  TYK_LOG(7, &g_tag, L"Could not convert json to proto buf message, err: %hs, data: %hs", status.ToString().c_str(),
          text.c_str());
  return false;
}

// Only tyk::exceptions::error is caught here and answered with a null event; other exceptions
// reach the caller.
std::shared_ptr<tyk::event_manager::IEvent> DorvakReporter::MakeEvent(uint32_t product_code, int category, int type,
                                                                     const google::protobuf::MessageLite& message) {
  try {
    std::shared_ptr<tyk::event_manager::IEvent> event;
    tyk::event_manager::detail::acquire_event_manager_module(event, product_code, category, type);
    tyk::protobuf::serialize_message(event, message);
    return event;
  } catch (const tyk::exceptions::error& e) {
    TYK_LOG(7, &g_tag, L"Dorvak event creation failed (%d): %hs", static_cast<int>(e.code()), e.what());
    return nullptr;
  }
}

// True when the event is postponed or handed to the manager; false when analytics is off, data is
// not an object, the queue is full, the category is off, the manager is missing or an error was
// thrown.
bool DorvakReporter::SendEvent(const std::wstring& event_id, const Json::Value& data) {
  if (!analyticsEnabled.load()) return false;
  if (!data.isObject()) {
    TYK_LOG(7, &g_tag, L"Dorvak event contains invalid data");
    return false;
  }
  // Checked again under the lock so an event cannot be queued after Start has already replayed the
  // queue.
  if (!started.load()) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!started.load()) {
      if (postponedEvents.size() >= max_postponed_events) {
        // Only the first dropped event is logged, so a flood does not flood the log.
        if (!postponedOverflowLogged) {
          postponedOverflowLogged = true;
          TYK_LOG(5, &g_tag, L"Too many postponed events (%d) -> event dropped - message: %s",
                  static_cast<int>(max_postponed_events), event_id.c_str());
        }
        return false;
      }
      postponedEvents.emplace_back(event_id, data);
      TYK_LOG(2, &g_tag, L"Module is not started -> postpone event - message: %s", event_id.c_str());
      return true;
    }
  }
  try {
    // GetEventCategory and CreateEvent may throw tyk::exceptions::error (missing provider), caught
    // below.
    const int category = GetEventCategory(event_id, data);
    if (!IsCategoryEnabled(category)) return false;
    std::shared_ptr<tyk::event_manager::IEvent> event = CreateEvent(category, data);
    std::shared_ptr<EventManager> manager = EventManager::Instance();
    if (!manager) return false;
    manager->sendEventSafe(event);
    return true;
  } catch (const tyk::exceptions::error& e) {
    TYK_LOG(7, &g_tag, L"Sending dorvak event failed (%d): %hs", static_cast<int>(e.code()), e.what());
    return false;
  }
}

// For example, "install" with product_name equal to the provider's id and operation "update" gives
// kUpdate; another product's name gives kNone.
int DorvakReporter::GetEventCategory(const std::wstring& event_id, const Json::Value& data) {
  if (event_id == L"activity") return kActivity;
  if (event_id == L"heartbeat") return kHeartbeat;
  if (event_id == L"install") {
    std::shared_ptr<IProductParamsProvider> provider = params_provider_or_throw();
    // Widened byte by byte: only the product's own (ASCII) id matches.
    const std::string name = text_of(data, "product_name");
    if (std::wstring(name.begin(), name.end()) != provider->GetProductId()) return kNone;
    const std::string operation = text_of(data, "operation");
    if (operation == "uninstall") return kUninstall;
    if (operation == "update") return kUpdate;
    return kInstall;
  }
  TYK_LOG(7, &g_tag, L"Unknown event id: %s", event_id.c_str());
  return kNone;
}

// A switch that cannot be read counts as enabled (only logged), while a category without a switch
// counts as disabled; no settings service throws error 6.
bool DorvakReporter::IsCategoryEnabled(int category) {
  std::shared_ptr<ISettingsSvc> settings = settings_service();
  if (!settings) throw tyk::exceptions::error(6, "Could not get settings.");
  const wchar_t* key = category_switch(category);
  if (!key) return false;
  bool enabled = false;
  if (int32_t status = settings->GetBool(key, &enabled)) {
    TYK_LOG(5, &g_tag, L"Could not read property '%s' (0x%08lX)", key, status);
    return true;
  }
  return enabled;
}

// The event type depends on the category: the install operation's position 1..5, the update
// state's value, 2 for a "view" activity, and 1 otherwise.
std::shared_ptr<tyk::event_manager::IEvent> DorvakReporter::CreateEvent(int category, const Json::Value& data) {
  const uint32_t product_code = EventProductCode();
  std::unique_ptr<google::protobuf::MessageLite> message;
  int type = 1;
  switch (category) {
    case kInstall: {
      static const char* const operations[] = {"install", "reinstall", "repair", "upgrade", "migration"};
      const std::string operation = text_of(data, "operation");
      // For example, "repair" matches at value 3, so the operation and the type are both 3; an
      // unmatched operation returns no event.
      for (int value = 1; value <= 5 && !message; ++value) {
        if (operation != operations[value - 1]) continue;
        auto install = std::make_unique<proto::Install>();
        install->set_operation(static_cast<proto::InstallOperation>(value));
        type = value;
        message = std::move(install);
      }
      if (!message) {
        TYK_LOG(0, &g_tag, L"Install event creation error - unknown operation: %hs", operation.c_str());
        return nullptr;
      }
      break;
    }
    case kHeartbeat: {
      const Json::Value& uptime = data["uptime"];
      // Uptime must be a 64-bit integer; SendHeartbeat always supplies one as milliseconds.
      if (!uptime.isInt64()) return nullptr;
      auto heartbeat = std::make_unique<proto::Heartbeat>();
      heartbeat->set_uptime(uptime.asInt64());
      message = std::move(heartbeat);
      break;
    }
    case kUpdate: {
      const std::string state = text_of(data, "state");
      auto update = std::make_unique<proto::Update>();
      update->set_kind(proto::UPDATE_KIND_1);
      update->set_state(state == "starting"   ? proto::UPDATE_STARTING
                        : state == "finished" ? proto::UPDATE_FINISHED
                                              : proto::UPDATE_OTHER);
      type = update->state();
      message = std::move(update);
      break;
    }
    case kActivity: {
      // Activities are dropped while third-party consent is off; GASwitch's ordering relies on
      // this check.
      if (!thirdPartyAnalyticsEnabled.load()) return nullptr;
      if (text_of(data["object"], "action") == "view") type = 2;
      auto activity = std::make_unique<proto::Activity>();
      if (!FillFromJson(data, *activity)) return nullptr;
      message = std::move(activity);
      break;
    }
    case kUninstall: {
      auto uninstall = std::make_unique<proto::Uninstall>();
      uninstall->set_operation(proto::UNINSTALL);
      message = std::move(uninstall);
      break;
    }
    default:
      TYK_LOG(7, &g_tag, L"Unknown category: %d", category);
      return nullptr;
  }
  return MakeEvent(product_code, category, type, *message);
}

// Setting started first makes new SendEvent calls go straight through; the consent is loaded
// silently (GASwitch(false)) so no consent activity is reported at start, and RegisterRPC is a
// no-op when the constructor already registered.
void DorvakReporter::Start() {
  started.exchange(true);
  DorvakSwitch();
  GASwitch(false);
  RegisterRPC();
  RegisterSettingsChangeNotif();
  StartHeartbeatTimer();
  std::lock_guard<std::recursive_mutex> hold(lock);
  for (const auto& [event_id, data] : postponedEvents) {
    TYK_LOG(2, &g_tag, L"Sending postponed event: %s", event_id.c_str());
    SendEvent(event_id, data);
  }
}

void DorvakReporter::Stop() {
  UnregisterRPC();
  UnregisterSettingsChangeNotif();
  StopHeartbeatTimer();
  std::lock_guard<std::recursive_mutex> hold(lock);
  postponedEvents.clear();
}

// Publishes the provider's product code and subcode as the event manager's product identity;
// without a provider it only logs.
void DorvakReporter::OnConfigChanged() {
  std::shared_ptr<IProductParamsProvider> provider = GetPlugin<IProductParamsProvider>(GetPluginManager());
  if (!provider) {
    TYK_LOG(7, &g_tag, L"Unable to get IProductParamsProvider interface");
    return;
  }
  tyk::event_manager::detail::set_product_identity(
      std::make_shared<ProductIdentity>(provider->GetProductCode(), provider->GetProductSubcode()));
}

// An unreadable host name leaves host empty; an empty host or "none" in any case disables every
// event at SendEvent's first check.
void DorvakReporter::DorvakSwitch() {
  std::shared_ptr<ISettingsSvc> settings = settings_service();
  if (!settings) return;
  std::wstring host;
  if (int32_t status = settings->GetString(kHostName, host))
    TYK_LOG(7, &g_tag, L"Could not read property DORVAK_SETTINGS_SARNOVI_HOSTNAME (0x%08lX)", status);
  const bool enabled = !host.empty() && nocase::compare(host.c_str(), L"none") != 0;
  analyticsEnabled.exchange(enabled);
  if (!enabled) TYK_LOG(2, &g_tag, L"Analytics (Dorvak.v4) disabled (hostname: %s)", host.c_str());
}

// A missing consent property is written as 1 and taken as on, and any other read failure, or a
// failed write of that default, leaves the current state unchanged.
void DorvakReporter::GASwitch(bool notify) {
  std::shared_ptr<ISettingsSvc> settings = settings_service();
  if (!settings) return;
  bool value = false;
  if (int32_t status = settings->GetBool(kThirdPartyConsent, &value)) {
    if (status != kNotFound) {
      TYK_LOG(7, &g_tag, L"Could not read property GDPR_THIRD_PARTY_ANALYTICS_ENABLED (0x%08lX)", status);
      return;
    }
    TYK_LOG(5, &g_tag, L"Property GDPR_THIRD_PARTY_ANALYTICS_ENABLED not found, set default value");
    value = true;
    if (int32_t written = settings->SetDword(kThirdPartyConsent, 1)) {
      TYK_LOG(7, &g_tag, L"Could not set property GDPR_THIRD_PARTY_ANALYTICS_ENABLED (0x%08lX)", written);
      return;
    }
  }
  // At Start only the value is stored; from the change subscription a report is sent only when the
  // value really changed.
  if (!notify) {
    thirdPartyAnalyticsEnabled.exchange(value);
    return;
  }
  if (value == thirdPartyAnalyticsEnabled.load()) return;
  // Both changes are reported while the consent is on.
  const Json::Value activity = consent_activity(GetUiSessionId());
  if (value) {
    thirdPartyAnalyticsEnabled.exchange(true);
    SendEvent(L"activity", activity);
  } else {
    SendEvent(L"activity", activity);
    thirdPartyAnalyticsEnabled.exchange(false);
  }
}

// The handler captures this, so it must be unregistered before the reporter goes away; the weak
// rpcSvc lets the destructor reach the same service.
void DorvakReporter::RegisterRPC() {
  if (rpcRegistered.load()) return;
  std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager());
  if (!rpc) {
    TYK_LOG(7, &g_tag, L"Could not get RPC.");
    return;
  }
  rpc->RegisterHandler(kSendActivity, [this](const std::string& method, const Json::Value& params,
                                              Json::Value& result, Json::Value& error) {
    return SendActivityHandler(method, params, result, error);
  });
  rpcSvc = rpc;
  rpcRegistered.exchange(true);
}

void DorvakReporter::UnregisterRPC() {
  if (!rpcRegistered.load()) return;
  std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager());
  if (!rpc) {
    TYK_LOG(7, &g_tag, L"Could not get RPC.");
    return;
  }
  rpc->UnregisterHandler(kSendActivity);
  rpcRegistered.exchange(false);
}

// Always answers true: a non-object params answers ERROR_INVALID_PARAMETER, an exception
// ERROR_EXCEPTION_IN_SERVICE, and SendEvent's own result is not reported.
bool DorvakReporter::SendActivityHandler(const std::string&, const Json::Value& params, Json::Value&,
                                         Json::Value& error) {
  std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager());
  try {
    if (params.isObject())
      SendEvent(L"activity", params);
    else if (rpc)
      rpc->SetErrorReply(error, ERROR_INVALID_PARAMETER, "GA parameters must be stored in object");
  } catch (const std::exception& e) {
    if (rpc) rpc->SetErrorReply(error, ERROR_EXCEPTION_IN_SERVICE, e.what());
  }
  return true;
}

// The callbacks run on the settings service's notification thread and capture this; the weak
// settingsSvc is what Unregister prefers later.
void DorvakReporter::RegisterSettingsChangeNotif() {
  std::shared_ptr<ISettingsSvc> settings = settings_service();
  if (!settings) {
    TYK_LOG(7, &g_tag, L"Could not get settings.");
    return;
  }
  hostNameNotificationId = settings->RegisterForChangeNotifications(kHostName, [this] { DorvakSwitch(); });
  gdprNotificationId = settings->RegisterForChangeNotifications(kThirdPartyConsent, [this] { GASwitch(true); });
  settingsSvc = settings;
}

// A cookie of 0 counts as no subscription; both are zeroed even when only one was set.
void DorvakReporter::UnregisterSettingsChangeNotif() {
  std::shared_ptr<ISettingsSvc> settings = settingsSvc.lock();
  if (!settings) settings = settings_service();
  if (!settings) {
    TYK_LOG(7, &g_tag, L"Could not get settings.");
    return;
  }
  if (gdprNotificationId) settings->UnregisterForChangeNotifications(gdprNotificationId);
  if (hostNameNotificationId) settings->UnregisterForChangeNotifications(hostNameNotificationId);
  gdprNotificationId = 0;
  hostNameNotificationId = 0;
}

// A missing or unreadable last-heartbeat time leaves last = 0, so the first heartbeat comes after
// the minimum; due time and period go to the timer in milliseconds.
void DorvakReporter::StartHeartbeatTimer() {
  std::shared_ptr<IScheduleTimer> timer = GetPlugin<IScheduleTimer>(GetPluginManager());
  if (!timer) {
    TYK_LOG(7, &g_tag, L"Could not get timer interface 0x%08X", GetLastError());
    return;
  }
  int64_t last = 0;
  if (std::shared_ptr<ISettingsSvc> settings = settings_service()) settings->GetQword(kLastHeartbeat, &last);
  const DWORD delay = FirstDueSeconds(last, UnixTimeNow(), kHeartbeatPeriod, kHeartbeatMinimum);
  if (!heartbeatTimer.Create(timer, &SendHeartbeat, this, delay * 1000, kHeartbeatPeriod * 1000))
    TYK_LOG(7, &g_tag, L"Could not create heartbeat timer 0x%08X", GetLastError());
}

// The missing timer plug-in is only logged; the timer is still deleted through the queue it was
// created with.
void DorvakReporter::StopHeartbeatTimer() {
  if (!GetPlugin<IScheduleTimer>(GetPluginManager()))
    TYK_LOG(7, &g_tag, L"Could not get timer interface 0x%08X", GetLastError());
  heartbeatTimer.Delete();
}

// Runs on the timer's thread with the reporter as context; the last-heartbeat time is written even
// when SendEvent dropped the event, and every exception is caught here.
void CALLBACK DorvakReporter::SendHeartbeat(PVOID context, BOOLEAN) {
  auto* self = static_cast<DorvakReporter*>(context);
  try {
    Json::Value data(Json::objectValue);
    data["uptime"] = Json::Int64(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - self->startTime)
            .count());
    self->SendEvent(L"heartbeat", data);
    if (std::shared_ptr<ISettingsSvc> settings = settings_service())
      if (int32_t status = settings->SetQword(kLastHeartbeat, static_cast<uint64_t>(UnixTimeNow())))
        TYK_LOG(7, &g_tag, L"Could not set heartbeat property '%s' : error 0x%08X", kLastHeartbeat, status);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::DorvakReporter::SendHeartbeat exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::DorvakReporter::SendHeartbeat BUG: nonstandard exception");
  }
}

// Any failure, an error reply or a result without a text session_id yields "", which
// consent_activity sends as "0".
std::string DorvakReporter::GetUiSessionId() {
  try {
    Json::Value result, error;
    // An interface that is not there answers false, as any unanswered request does.
    const tyk::event_routing::routing_parameters quiet{{tyk::event_routing::suppress_not_processed_parameter, {1, ""}}};
    const bool answered =
        tyk::event_routing::SendJsonRequest(kGetSessionId, Json::Value(), result, error, quiet) && error.isNull();
    if (answered && result.isObject() && result["session_id"].isString()) return result["session_id"].asString();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::DorvakReporter::GetUiSessionId exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::DorvakReporter::GetUiSessionId BUG: nonstandard exception");
  }
  return {};
}

// Looks up the registered IDorvakReporter plug-in and starts it, logging any failure instead of
// throwing.
void StartDorvakReporter() {
  with_reporter(L"Failed to start DorvakReporter - error %hs", &IDorvakReporter::Start);
}

void StopDorvakReporter() {
  with_reporter(L"Failed to stop DorvakReporter - error %hs", &IDorvakReporter::Stop);
}

}  // namespace tyk::standalone
