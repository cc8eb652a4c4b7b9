/*
 * Keeps two settings in effect and answers two routed messages. Start applies the
 * start-with-Windows setting and the language once, then subscribes to changes of each. It
 * registers the icon-loading request and, when an RPC service exists, subscribes to the
 * installer's global notification through the ad hoc router. Stop drops the routing handles and
 * withdraws the subscriptions. SafeJsonHandler wraps a handler so exceptions become an error
 * object, and InitGeneralManager registers one instance with the plugin manager, where
 * StartGeneralManager and StopGeneralManager find it by interface.
 */
#include "standalone/general_manager.h"

#include <shellapi.h>
#include <windows.h>

#include <json/value.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "event_routing/routing_module.h"
#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "ormela/prenna.h"
#include "standalone/language_codes.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_params_provider.h"
#include "standalone/settings_svc.h"
#include "utils/base64.h"
#include "utils/icon_to_bitmap.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

namespace er = tyk::event_routing;

const tyk::log::area_tag g_tag("GeneralManager");

constexpr wchar_t kRunWhenWindowsStarts[] = L"zecfg://usercfg/General/RunWhenWindowsStarts";
constexpr char kLoadResource[] = "app.gm.LoadResource";
constexpr char kLanguageChanged[] = "app.General.OnLanguageChanged";
constexpr char kInstallerNotification[] = "prenna.global.notification";
constexpr int32_t kEFail = -2147467259;  // E_FAIL as a signed 32-bit number

// The start-with-Windows setting applied to the machine; a missing setting is written as
// on first.
void OnRunWhenWindowsStartsChanged(const std::shared_ptr<ISettingsSvc>& settings) {
  bool enable = false;
  int32_t result = settings->GetBool(kRunWhenWindowsStarts, &enable);
  // ERROR_PATH_NOT_FOUND means the setting was never stored, so it is written as 1 and applied as
  // on; any other read failure leaves the startup state untouched.
  if (result == ERROR_PATH_NOT_FOUND) {
    TYK_LOG(5, &g_tag, L"Property RunWhenWindowsStarts not found, set default value");
    result = settings->SetDword(kRunWhenWindowsStarts, 1);
    if (result != 0) {
      TYK_LOG(7, &g_tag, L"Could not set property RunWhenWindowsStarts (0x%08lX)", result);
      return;
    }
    enable = true;
  } else if (result != 0) {
    TYK_LOG(7, &g_tag, L"Could not read property RunWhenWindowsStarts (0x%08lX)", result);
    return;
  }
  GeneralManager::ChangeStartupUI(enable);
}

// The language goes to the installer service (when it could be read) and, in any case,
// to the user interface.
void OnLanguageChanged(const std::shared_ptr<ISettingsSvc>& settings,
                       const std::shared_ptr<IProductParamsProvider>& provider) {
  // Stays en-US when the setting cannot be read, and in that case the installer service is not
  // told.
  std::wstring language = L"en-US";
  if (settings->GetString(kLanguageSettingPath, language) == 0) {
    LCID lcid = LanguageCodeToLcid(language);
    DWORD result = tyk::prenna::set_language(provider->GetProductId(), static_cast<int32_t>(lcid));
    if (result != 0)
      TYK_LOG(7, &g_tag, L"Could not set language '%s' (code:%d) for prenna. (0x%08lX)", language.c_str(),
              static_cast<int>(lcid), result);
  }
  // The user interface is told only when an RPC service plugin exists; the payload is an object
  // whose langCode member is the language as narrow text.
  if (std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager())) {
    Json::Value data(Json::objectValue);
    data["langCode"] = to_narrow(language);
    rpc->SendEvent(kLanguageChanged, data);
  }
}

// The icon at "iconId" of the file "path" as an icon file in Base64, under "output".
void LoadResource(const Json::Value& args, Json::Value& result) {
  if (!args.isObject()) return;
  const Json::Value& path_value = args["path"];
  std::wstring path = path_value.isString() ? to_wide(path_value.asString()) : std::wstring();
  const Json::Value& id_value = args["iconId"];
  // A missing iconId, or one that is not an unsigned number, selects index 0.
  int index = id_value.isUInt() ? static_cast<int>(id_value.asUInt()) : 0;
  HICON large = nullptr, small = nullptr;
  // Asks for one icon of each size; a return of 0 means nothing was extracted, and result then
  // gets no output.
  if (ExtractIconExW(path.c_str(), index, &large, &small, 1) == 0) return;
  // The large icon wins; the small one is used only when the large one is missing or fails to
  // convert.
  for (HICON icon : {large, small}) {
    std::vector<uint8_t> bytes;
    if (icon && tyk::icon_to_bitmap(icon, bytes)) {
      result["output"] = tyk::base64::encode(bytes.data(), bytes.data() + bytes.size());
      break;
    }
  }
  // The icons are ours: ExtractIconExW made them for this call.
  for (HICON icon : {large, small})
    if (icon) DestroyIcon(icon);
}

std::string styled(const Json::Value& value) { return value.toStyledString(); }

}  // namespace

// Only the routing handles are released here; the settings subscriptions are withdrawn only by
// Stop.
GeneralManager::~GeneralManager() {
  resource_registration_.reset();
  notification_registration_.reset();
}

void GeneralManager::Init() {}

void GeneralManager::Start() {
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(manager);
  // Without either plugin, Start returns before anything is applied, subscribed or registered.
  if (!settings) {
    TYK_LOG(7, &g_tag, L"Unable to get ISetting interface - SettingsSvc not registered for changes");
    return;
  }
  std::shared_ptr<IProductParamsProvider> provider = GetPlugin<IProductParamsProvider>(manager);
  if (!provider) {
    TYK_LOG(7, &g_tag, L"Unable to get IProductParamsProvider interface");
    return;
  }

  // Applied once now so the current value holds before any change notification arrives; the lambda
  // keeps its own copy of the settings pointer.
  OnRunWhenWindowsStartsChanged(settings);
  startup_subscription_ = settings->RegisterForChangeNotifications(
      kRunWhenWindowsStarts, [settings] { OnRunWhenWindowsStartsChanged(settings); });

  std::shared_ptr<er::IRequestRouting> router = er::get_router();
  // This throw comes after the startup subscription has already been made.
  if (!router) throw tyk::exceptions::error("Event routing module is not available.");
  er::registration_handle resource;
  router->Register(resource, kLoadResource, 0, json_request_adapter(SafeJsonHandler(&LoadResource)),
                   "registered handler");
  // Moved in only after Register has filled the handle; Stop and the destructor reset it.
  resource_registration_ = std::move(resource);

  OnLanguageChanged(settings, provider);
  language_subscription_ = settings->RegisterForChangeNotifications(
      kLanguageSettingPath, [settings, provider] { OnLanguageChanged(settings, provider); });

  // Without an RPC service there is no installer subscription, and notification_registration_
  // stays empty.
  if (GetPlugin<IRpcSvc>(manager)) {
    std::shared_ptr<er::IEventRouting> adhoc = er::get_named_event_router(er::rpc::adhoc_router_name);
    if (!adhoc) throw tyk::exceptions::error("Event routing module is not available.");
    er::registration_handle notification;
    adhoc->Subscribe(notification, nullptr, kInstallerNotification, {}, InstallerNotificationHandler(provider),
                     "adhoc event handler");
    notification_registration_ = std::move(notification);
  }
}

void GeneralManager::Stop() {
  resource_registration_.reset();
  notification_registration_.reset();
  // The subscriptions are withdrawn only while the settings plugin can still be found, and the
  // stored subscription values are kept afterwards.
  if (std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager())) {
    if (startup_subscription_) settings->UnregisterForChangeNotifications(startup_subscription_);
    if (language_subscription_) settings->UnregisterForChangeNotifications(language_subscription_);
  }
}

// The returned handler always reports true to the router, and any exception thrown by inner is
// written into error instead of escaping.
RpcHandler SafeJsonHandler(JsonResultHandler inner) {
  return [inner = std::move(inner)](const std::string& method, const Json::Value& args, Json::Value& result,
                                    Json::Value& error) {
    try {
      // An empty inner handler is reported like any other standard exception, with code E_FAIL.
      if (!inner) throw std::bad_function_call();
      inner(args, result);
    } catch (const tyk::exceptions::error& e) {
      TYK_LOG(7, &g_tag, L"Exception in SafeJsonHandler(msg = %hs, args = %hs) - code %u, description %hs",
              method.c_str(), tyk::log::quoted_head(styled(args)).c_str(), e.code(),
              tyk::log::quoted_head(e.what()).c_str());
      // The tyk error's code is stored as unsigned, while the E_FAIL cases below store a signed
      // value.
      error["code"] = Json::UInt(e.code());
      error["description"] = e.what();
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"Exception in SafeJsonHandler(msg = %hs, args = %hs) - description %hs", method.c_str(),
              tyk::log::quoted_head(styled(args)).c_str(), tyk::log::quoted_head(e.what()).c_str());
      error["code"] = Json::Int(kEFail);
      error["description"] = e.what();
    } catch (...) {
      TYK_LOG(7, &g_tag, L"Exception in SafeJsonHandler(msg = %hs, args = %hs) - unknown exception", method.c_str(),
              tyk::log::quoted_head(styled(args)).c_str());
      error["code"] = Json::Int(kEFail);
      error["description"] = "unknown exception";
    }
    return true;
  };
}

// Returns null if construction throws; if Register or Init throws, the error is logged and the
// constructed object is still returned.
std::shared_ptr<IGeneralManager> InitGeneralManager() {
  std::shared_ptr<IGeneralManager> manager;
  try {
    manager = std::make_shared<batt::KQGeneralManager>();
    GetPluginManager()->Register(manager);
    manager->Init();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Failed to initialize GeneralManager - error %hs", e.what());
  }
  return manager;
}

namespace {

template <class Step>
void run_step(Step step) {
  // The manager is found through the plugin manager, so only an instance that InitGeneralManager
  // managed to register gets started or stopped.
  std::shared_ptr<IGeneralManager> manager = GetPlugin<IGeneralManager>(GetPluginManager());
  if (!manager) {
    TYK_LOG(7, &g_tag, L"Failed to get GeneralManager");
    return;
  }
  try {
    step(*manager);
  } catch (const std::exception& e) {
    // The same message is logged whether Start or Stop failed.
    TYK_LOG(7, &g_tag, L"Failed to initialize GeneralManager - error %hs", e.what());
  }
}

}  // namespace

void StartGeneralManager() {
  run_step([](IGeneralManager& manager) { manager.Start(); });
}

void StopGeneralManager() {
  run_step([](IGeneralManager& manager) { manager.Stop(); });
}

}  // namespace tyk::standalone
