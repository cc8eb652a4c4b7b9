// The general manager (plug-in "GeneralManager"): keeps the user's general preferences in
// force while the service runs and answers one request of the user interface.
//   - start with Windows: zecfg://usercfg/General/RunWhenWindowsStarts keeps the user
//     interface's entry under HKLM ...\CurrentVersion\Run (with " /nogui") in line;
//   - language: zecfg://usercfg/General/Language goes to the installer service as the
//     product's "lang-id" and to the user interface as "app.General.OnLanguageChanged"
//     {"langCode": <code>};
//   - "app.gm.LoadResource" {"path", "iconId"} -> {"output": Base64 of an icon file};
//   - the installer service's "prenna.global.notification" about this product, sent to
//     the service's endpoint by a caller with administrator rights, becomes an "install"
//     telemetry event and the product's last setup action.
//
// Threads: Init, Start and Stop on the service's init, run and stop paths (once each);
// the settings handlers run on the settings service's notification thread, the request
// and the notification handler on event-routing threads. No lock of its own: the handlers
// share no state, and only Start and Stop replace the registrations.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "standalone/library.h"
#include "standalone/rpc_svc.h"
#include "tyk/event_routing/routing.h"

namespace Json {
class Value;
}

namespace tyk::standalone {

class IProductParamsProvider;

class IGeneralManager : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"GeneralManager";
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class GeneralManager : public IGeneralManager {
 public:
  GeneralManager() = default;
  // Ends the two event-routing registrations (the settings subscriptions are Stop's).
  ~GeneralManager() override;
  GeneralManager(const GeneralManager&) = delete;
  GeneralManager& operator=(const GeneralManager&) = delete;

  std::wstring GetName() override { return plugin_name; }
  // Prepares nothing: Start makes every registration.
  void Init() override;
  // Without the "SettingsSvc" or "ProductParamsProvider" plug-in it logs and does
  // nothing. Otherwise it applies the start-with-Windows setting and subscribes to it,
  // registers "app.gm.LoadResource", applies the language and subscribes to it, and,
  // with the "RPC" plug-in, listens to the installer's notifications. An exception of a
  // component reaches the caller.
  void Start() override;
  // Ends the registrations and the settings subscriptions Start made.
  void Stop() override;

  // Makes the user interface's start-up entry present or absent, when the installer
  // service counts the product as installed. An entry whose data differs from what would
  // be written is rewritten; an identical one is left. Logs its failures, never throws
  // one of its own.
  static void ChangeStartupUI(bool enable);
  // A notification of the installer service about this product ("state" "starting" or
  // "finished"): the "install" telemetry event, then the operation as the last setup
  // action and the reporter's refresh.
  void OnPrennaNotification(const std::wstring& product_id, const Json::Value& payload);

 private:
  // The handler of "prenna.global.notification" on the router "rpc_adhoc".
  tyk::event_routing::event_handler InstallerNotificationHandler(std::shared_ptr<IProductParamsProvider> provider);

  int32_t startup_subscription_ = 0;
  int32_t language_subscription_ = 0;
  tyk::event_routing::registration_handle resource_registration_;
  tyk::event_routing::registration_handle notification_registration_;
};

// The JSON handler of a request that only fills a result, as an RPC handler that always
// reports the request as handled: a framework error becomes the error object {"code":
// its code (unsigned), "description": its text}; another exception {"code": -2147467259,
// "description": its text or "unknown exception"}; each is logged. An empty inner handler
// counts as a thrown std::exception.
using JsonResultHandler = std::function<void(const Json::Value& args, Json::Value& result)>;
RpcHandler SafeJsonHandler(JsonResultHandler inner);

// The service's hooks. InitGeneralManager creates the product's general manager,
// registers it and calls its Init; the object (empty when it could not be made) comes
// back. Start/StopGeneralManager call Start or Stop of the registered one ("Failed to get
// GeneralManager" without it). None lets a std::exception out: each is logged.
std::shared_ptr<IGeneralManager> InitGeneralManager();
void StartGeneralManager();
void StopGeneralManager();

}  // namespace tyk::standalone

namespace batt {

// The product's general manager: the framework's, unchanged.
class KQGeneralManager final : public tyk::standalone::GeneralManager {};

}  // namespace batt
