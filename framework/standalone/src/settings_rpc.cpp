#include "standalone/settings_rpc.h"

#include <json/value.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ormela/product_env.h"
#include "standalone/plugin_manager.h"
#include "standalone/property_path.h"
#include "standalone/rpc_svc.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

constexpr char kInvalidParameter[] = "invalid parameter";
constexpr int32_t kOtherType = 13;

std::shared_ptr<IRpcSvc> rpc_service() { return GetPlugin<IRpcSvc>(GetPluginManager()); }

void failure_reply(Json::Value& result, Json::Value& error, const std::string& text) {
  result = Json::Value(Json::objectValue);
  result["Results"]["Error"] = text;
  error = Json::Value(Json::objectValue);
  error["description"] = text;
}

[[noreturn]] void access_denied(const std::string& path) {
  throw std::runtime_error(win32_error_name(ERROR_ACCESS_DENIED) + ":" + path);
}

bool is_user_setting(const tyk::settings_lite::PathParts& parts) {
  return parts.scheme == L"zecfg" && parts.tree == L"usercfg";
}

// The product's own key below the vendor's key, where the settings module's registry
// paths start ("Kilnquest"); empty when the product environment cannot tell.
std::wstring own_registry_section() {
  try {
    const std::wstring& product = tyk::product_env::get_product_registry_subkey();
    std::wstring vendor = tyk::product_env::get_vendor_registry_key() + L"\\";
    if (product.size() > vendor.size() && nocase::compare(product.c_str(), vendor.c_str(), nocase::npos, nocase::npos,
                                                          vendor.size()) == 0)
      return product.substr(vendor.size());
  } catch (const std::exception&) {
  }
  return {};
}

// registry://LocalMachine/<product>[/...]/<value>: inside the product's own key.
bool is_own_registry_value(const tyk::settings_lite::PathParts& parts) {
  if (parts.scheme != L"registry" || parts.tree != L"LocalMachine" || parts.key.empty()) return false;
  std::wstring own = own_registry_section();
  if (own.empty()) return false;
  std::wstring first = parts.section.substr(0, parts.section.find_first_of(L"/\\"));
  return nocase::compare(first.c_str(), own.c_str()) == 0;
}

// The parts of a request's path; an empty one is read as a blank, a path of no store,
// since the parser refuses empty text.
tyk::settings_lite::PathParts parts_of(const std::wstring& path) {
  return tyk::settings_lite::ParsePath(path.empty() ? L" " : path);
}

// A property path: a key that is no pattern.
bool names_a_property(const tyk::settings_lite::PathParts& parts) {
  return !parts.key.empty() && parts.key != L"*" && !parts.tree.empty();
}

// The text of a request's member name or element, as a path the request may read.
std::wstring readable_path(const std::string& path) {
  std::wstring wide = to_wide(path);
  tyk::settings_lite::PathParts parts = parts_of(wide);
  bool allowed = is_user_setting(parts) || parts.scheme == L"zedef" || is_own_registry_value(parts);
  if (!allowed) access_denied(path);
  return wide;
}

// One write of SetProperty, checked before any write is made.
struct planned_write {
  std::wstring path;
  enum { dword, qword, text } type;
  uint64_t number = 0;
  std::wstring value;
};

planned_write plan_write(const std::string& path, const Json::Value& value) {
  std::wstring wide = to_wide(path);
  tyk::settings_lite::PathParts parts = parts_of(wide);
  if (!is_user_setting(parts)) access_denied(path);
  if (!names_a_property(parts)) throw std::invalid_argument(kInvalidParameter);
  planned_write w;
  w.path = wide;
  w.type = planned_write::text;
  if (value.isBool()) {
    w.type = planned_write::dword;
    w.number = value.asBool() ? 1 : 0;
  } else if (value.isIntegral()) {
    // The smallest type that holds it, so that readers of either width find it.
    if (value.isUInt()) {
      w.type = planned_write::dword;
      w.number = value.asUInt();
    } else if (value.isInt()) {
      w.type = planned_write::dword;
      w.number = static_cast<uint32_t>(value.asInt());
    } else if (value.isUInt64()) {
      w.type = planned_write::qword;
      w.number = value.asUInt64();
    } else {
      w.type = planned_write::qword;
      w.number = static_cast<uint64_t>(value.asInt64());
    }
  } else {
    w.value = to_wide(value.asString());  // an array or object throws "Type is not convertible to string"
  }
  return w;
}

void SetProperty(SettingsSvc& service, const Json::Value& params, Json::Value&) {
  if (!params.isObject()) throw std::invalid_argument(kInvalidParameter);
  std::vector<planned_write> writes;
  for (const std::string& name : params.getMemberNames()) writes.push_back(plan_write(name, params[name]));
  // The writes' statuses are not the request's: a store that refuses a value is no failure.
  for (const planned_write& w : writes) {
    switch (w.type) {
      case planned_write::dword: service.SetDword(w.path.c_str(), static_cast<uint32_t>(w.number)); break;
      case planned_write::qword: service.SetQword(w.path.c_str(), w.number); break;
      case planned_write::text: service.SetString(w.path.c_str(), w.value); break;
    }
  }
}

void GetProperty(SettingsSvc& service, const Json::Value& params, Json::Value& result) {
  if (!params.isArray()) throw std::invalid_argument(kInvalidParameter);
  std::vector<std::pair<std::string, std::wstring>> paths;
  for (const Json::Value& element : params) {
    std::string name = element.asString();
    paths.emplace_back(name, readable_path(name));
  }
  result = Json::Value(Json::objectValue);
  for (const auto& [name, path] : paths) {
    std::wstring value;
    // A number is answered in signed decimal, whichever store holds it.
    if (service.GetString(path.c_str(), value) == kOtherType) {
      uint32_t dword = 0;
      int64_t qword = 0;
      if (service.GetDword(path.c_str(), &dword) == 0)
        value = std::to_wstring(static_cast<int32_t>(dword));
      else if (service.GetQword(path.c_str(), &qword) == 0)
        value = std::to_wstring(qword);
    }
    result[name] = to_narrow(value);
  }
}

void GetGUID(SettingsSvc& service, const Json::Value&, Json::Value& result) {
  std::wstring guid;
  service.GetGUID(guid);
  result = Json::Value(Json::objectValue);
  result["guid"] = to_narrow(guid);
}

void GetVersionType(SettingsSvc& service, const Json::Value&, Json::Value& result) {
  std::wstring type;
  service.GetVersionType(type);
  result = Json::Value(Json::objectValue);
  result["versionType"] = to_narrow(type);
}

using settings_request = void (*)(SettingsSvc& service, const Json::Value& params, Json::Value& result);

constexpr struct {
  const char* name;
  settings_request body;
} kMethods[] = {{"app.Settings.SetProperty", &SetProperty},
                {"app.Settings.GetProperty", &GetProperty},
                {"app.Settings.GetGUID", &GetGUID},
                {"app.Settings.GetVersionType", &GetVersionType}};

// Every std::exception of the body becomes the failure reply; the request is handled.
RpcHandler settings_handler(SettingsSvc& service, settings_request body) {
  return [settings = &service, body](const std::string&, const Json::Value& params, Json::Value& result,
                                     Json::Value& error) {
    try {
      body(*settings, params, result);
    } catch (const std::exception& e) {
      failure_reply(result, error, e.what());
    }
    return true;
  };
}

}  // namespace

void RegisterSettingsRPCHandlers(SettingsSvc& service) {
  std::shared_ptr<IRpcSvc> rpc = rpc_service();
  if (!rpc) return;
  for (const auto& method : kMethods) rpc->RegisterHandler(method.name, settings_handler(service, method.body));
}

void UnregisterSettingsRPCHandlers() {
  std::shared_ptr<IRpcSvc> rpc = rpc_service();
  if (!rpc) return;
  for (const auto& method : kMethods) rpc->UnregisterHandler(method.name);
}

}  // namespace tyk::standalone
