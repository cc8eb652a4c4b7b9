// The installer service's global notification: a setup operation of one of the maker's
// products started or finished. Those addressed to this service's endpoint and about this
// product become telemetry and the product's last setup action.
#include <json/value.h>

#include <mutex>
#include <string>

#include "event_routing/endpoint_id.h"
#include "event_routing/ncalrpc_binding.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "log/line_prefix.h"
#include "standalone/dorvak_reporter.h"
#include "standalone/general_manager.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_params_provider.h"
#include "standalone/settings_svc.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

namespace er = tyk::event_routing;

const tyk::log::area_tag g_tag("GeneralManager");

// The id the RPC module gives the service's own endpoint in "rpc_receiver_endpoint_id",
// worked out once there is a service endpoint and kept for the process's life.
std::string own_endpoint_id() {
  static std::mutex lock;
  static std::string id;
  std::lock_guard<std::mutex> hold(lock);
  if (!id.empty()) return id;
  std::shared_ptr<er::rpc::IModule> module = er::rpc::detail::rpc_module();
  if (!module) return {};
  er::rpc::endpoint_descr service = module->GetEndpoints()->GetServiceEndpoint();
  if (service.name.empty()) return {};
  id = to_narrow(er::rpc::make_ncalrpc_binding(FormatEndpointId(service, 0).c_str(), service.uuid));
  return id;
}

// A member read as text: a missing or null member is empty text; false for any other
// type than a string.
bool text_member(const Json::Value& payload, const char* name, std::string& text) {
  text.clear();
  if (!payload.isObject()) return true;
  const Json::Value& value = payload[name];
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  text = value.asString();
  return true;
}

}  // namespace

er::event_handler GeneralManager::InstallerNotificationHandler(std::shared_ptr<IProductParamsProvider> provider) {
  return [this, provider = std::move(provider)](const std::string& name, const er::data_holder& data,
                                                 const er::routing_parameters& parameters) {
    try {
      Json::Value buffer;
      const Json::Value* payload = er::data_as_json(data, buffer, parameters);
      if (!payload) return;
      auto receiver = parameters.find(er::rpc::receiver_endpoint_id_parameter);
      std::string receiver_id = receiver == parameters.end() ? std::string() : receiver->second.text;
      if (receiver_id != own_endpoint_id()) return;
      // Setup operations run with administrator rights, so a setup action must come from
      // an elevated installer, as on Windows: what anybody else sends in the installer
      // service's name is not taken. The elevation is the receiver's statement, from the
      // token the sending process was started with, never the sender's own word.
      auto elevated = parameters.find(er::rpc::caller_elevated_parameter);
      if (elevated == parameters.end() || elevated->second.number != 1) {
        TYK_LOG(5, &g_tag, L"Ignoring %hs from a caller without administrator rights", name.c_str());
        return;
      }
      std::string product_name;
      if (!text_member(*payload, "product_name", product_name)) {
        TYK_LOG(5, &g_tag, L"Ignoring %hs: \"product_name\" is no text", name.c_str());
        return;
      }
      const std::wstring product_id = provider->GetProductId();
      if (to_wide(product_name) != product_id) return;
      OnPrennaNotification(product_id, *payload);
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"tyk::standalone::GeneralManager::OnGlobalNotification exception: %hs", e.what());
    } catch (...) {
      TYK_LOG(7, &g_tag, L"tyk::standalone::GeneralManager::OnGlobalNotification BUG: nonstandard exception");
    }
  };
}

void GeneralManager::OnPrennaNotification(const std::wstring&, const Json::Value& payload) {
  std::string state;
  if (!text_member(payload, "state", state) || (state != "starting" && state != "finished")) return;
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  std::shared_ptr<IDorvakReporter> reporter = GetPlugin<IDorvakReporter>(manager);
  if (reporter) {
    TYK_LOG(0, &g_tag, L"Sending Dorvak installation message");
    reporter->SendEvent(L"install", payload);
  }
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(manager);
  if (!settings) return;
  std::string operation;
  if (!text_member(payload, "operation", operation)) {
    TYK_LOG(5, &g_tag, L"Installer notification: \"operation\" is no text");
    return;
  }
  std::wstring action = to_wide(operation);
  if (action.empty()) return;
  TYK_LOG(0, &g_tag, L"Set last setup action into setup setting - %s", action.c_str());
  settings->SetSetupAction(action);
  if (reporter) reporter->OnConfigChanged();
}

}  // namespace tyk::standalone
