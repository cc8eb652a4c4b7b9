/*
 * Builds the URLs of the IPM service and exposes this through five RPC requests, four of which set
 * or clear debug overrides. The overridden host and URL parameters live in the Ipm object under
 * mutex_. BuildURL copies them under the lock, then merges the extractor's defaults, the caller's
 * parameters and the overrides into a query string. InitIpm registers the object with the plugin
 * manager and then its handlers, and ShutdownIpm and UnregisterRPCHandlers withdraw the handlers
 * by name, in reverse order.
 */
#include "standalone/ipm.h"

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "log/line_prefix.h"
#include "net/url_builder.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_svc.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("IPM");

constexpr wchar_t kHostSetting[] = L"zedef://servers/IPM/IPMURL";
constexpr uint32_t kInvalidParameter = ERROR_INVALID_PARAMETER;

// In registration order; withdrawn in the reverse one.
constexpr const char* kRequests[] = {"app.IPM.BuildURL", "app.IPM.SetOverriddenHostDbg",
                                     "app.IPM.ResetOverriddenHostDbg", "app.IPM.SetOverriddenUrlParamsDbg",
                                     "app.IPM.ResetOverriddenUrlParamsDbg"};

std::string configured_host() {
  std::wstring host;
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager());
  // Falls back to kDefaultIpmHost when there is no settings plugin, the read fails or the stored
  // host is empty.
  if (!settings || settings->GetString(kHostSetting, host) != 0 || host.empty()) host = kDefaultIpmHost;
  return to_narrow(host);
}

// "key=value&" per value; an array repeats the key for each element, depth first. An
// object value throws (it has no text).
void append_parameter(std::string& url, const std::string& encoded_key, const Json::Value& value) {
  // Example: key a with value ["x", ["y"]] appends a=x&a=y&; BuildURL later removes the final &.
  if (value.isArray()) {
    for (const Json::Value& item : value) append_parameter(url, encoded_key, item);
    return;
  }
  url += encoded_key;
  url += '=';
  // asString also turns numbers and booleans into text before they are encoded.
  url += tyk::net::UrlEncode(value.asString());
  url += '&';
}

// The text in the first element of a debug request's array.
const Json::Value& first_text(const Json::Value& params) {
  // Throws std::invalid_argument, which answering turns into an error reply.
  if (!params.isArray() || params.empty() || !params[0].isString()) throw std::invalid_argument("Invalid parameter");
  return params[0];
}

// Every request is answered: a failure becomes the error object, with no result.
RpcHandler answering(std::function<void(const Json::Value& params, Json::Value& result)> work) {
  return [work = std::move(work)](const std::string&, const Json::Value& params, Json::Value& result,
                                  Json::Value& error) {
    try {
      work(params, result);
    } catch (const std::exception& e) {
      // A partly filled result is discarded, so a failed request never returns a result along with
      // the error.
      result = Json::Value(Json::nullValue);
      // ERROR_INVALID_PARAMETER is reported for every failure, whatever its cause.
      tyk::json::set_error(error, kInvalidParameter, e.what());
    }
    return true;
  };
}

void withdraw_requests() {
  try {
    std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager());
    if (!rpc) return;
    // Handlers are withdrawn by request name, so this needs no Ipm object; exceptions stop here
    // and are only logged.
    for (auto name = std::rbegin(kRequests); name != std::rend(kRequests); ++name) rpc->UnregisterHandler(*name);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"ShutdownPMLIpm - exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"ShutdownPMLIpm - non standard exception");
  }
}

}  // namespace

// Accepts dot-separated labels of ASCII letters, digits and hyphens, none of them empty, then an
// optional port after the first colon. E.g. a.b:8080 passes, while a..b, .a, a., a: and a:0 all
// fail.
bool IsHostWithOptionalPort(const std::string& text) {
  const size_t colon = text.find(':');
  const std::string_view host = std::string_view(text).substr(0, colon);
  bool label_empty = true;
  for (char c : host) {
    if (c == '.') {
      if (label_empty) return false;
      label_empty = true;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
    label_empty = false;
  }
  if (label_empty) return false;
  if (colon == std::string::npos) return true;
  const std::string_view port = std::string_view(text).substr(colon + 1);
  // Limiting the port to five digits keeps number within unsigned range; 99999 still fails the
  // 65535 bound below.
  if (port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number >= 1 && number <= 65535;
}

std::string Ipm::BuildURL(const Json::Value& params) {
  if (!params.isObject()) throw std::logic_error("BuildURL argument must be an object");
  std::string host;
  std::map<std::string, std::string> overrides;
  {
    // The overrides are copied under the lock and used without it, so a concurrent change affects
    // only later calls.
    std::lock_guard hold(mutex_);
    host = overridden_host_;
    overrides = overridden_url_params_;
  }
  // p_elm may come either from the caller or from the overrides.
  if (!params.isMember("p_elm") && !overrides.contains("p_elm"))
    throw std::logic_error("p_elm is a required parameter");

  std::string url = "https://" + (host.empty() ? configured_host() : host) + "/?";
  std::shared_ptr<IParametersExtractor> extractor = GetPlugin<IParametersExtractor>(GetPluginManager());
  if (!extractor) {
    TYK_LOG(7, &g_tag, L"Ipm::BuildURL - unable to get IParametersExtractor pointer");
    // Without the extractor the URL has no parameters, only the host followed by /?.
    return url;
  }
  // Later assignments win: the caller's parameters replace the extractor's defaults, and the
  // overrides replace both.
  ParameterMap values = extractor->GetIpmParamsMap(ParameterNames{kIpmUrlParamsDefault});
  for (const std::string& name : params.getMemberNames()) values[name] = params[name];
  for (const auto& [key, text] : overrides) values[key] = Json::Value(text);
  for (const auto& [key, value] : values) append_parameter(url, tyk::net::UrlEncode(key), value);
  // Removes the & after the last parameter; when nothing was appended, the URL ends in /?
  // unchanged.
  if (url.back() == '&') url.pop_back();
  return url;
}

void Ipm::SetOverriddenHost(const Json::Value& params) {
  std::string host = first_text(params).asString();
  // Validated before the lock is taken, so an invalid host leaves the stored one unchanged.
  if (!IsHostWithOptionalPort(host)) throw std::invalid_argument("Invalid host");
  std::lock_guard hold(mutex_);
  overridden_host_ = std::move(host);
}

void Ipm::ResetOverriddenHost() {
  std::lock_guard hold(mutex_);
  // An empty override makes BuildURL use the configured host again.
  overridden_host_.clear();
}

void Ipm::SetOverriddenUrlParams(const Json::Value& params) {
  const std::string text = first_text(params).asString();
  Json::Value parsed;
  if (!tyk::json::parse_text(text.data(), text.data() + text.size(), parsed)) throw std::invalid_argument("Invalid JSON");
  // Members before one without a text stay stored.
  const std::vector<std::string> names = parsed.getMemberNames();
  std::lock_guard hold(mutex_);
  // Each member is set or replaced; stored keys that are not in the new text remain.
  for (const std::string& name : names) overridden_url_params_[name] = parsed[name].asString();
}

void Ipm::ResetOverriddenUrlParams() {
  std::lock_guard hold(mutex_);
  overridden_url_params_.clear();
}

void Ipm::RegisterRPCHandlers() {
  std::shared_ptr<IRpcSvc> rpc = GetPlugin<IRpcSvc>(GetPluginManager());
  // Without an RPC service plugin nothing is registered.
  if (!rpc) return;
  // handlers[i] answers kRequests[i], so the two arrays must keep the same order.
  const RpcHandler handlers[std::size(kRequests)] = {
      answering([this](const Json::Value& params, Json::Value& result) {
        Json::Value reply(Json::objectValue);
        reply["url"] = BuildURL(params);
        result = std::move(reply);
      }),
      answering([this](const Json::Value& params, Json::Value&) { SetOverriddenHost(params); }),
      answering([this](const Json::Value&, Json::Value&) { ResetOverriddenHost(); }),
      answering([this](const Json::Value& params, Json::Value&) { SetOverriddenUrlParams(params); }),
      answering([this](const Json::Value&, Json::Value&) { ResetOverriddenUrlParams(); }),
  };
  for (size_t i = 0; i < std::size(kRequests); ++i) rpc->RegisterHandler(kRequests[i], handlers[i]);
}

void Ipm::UnregisterRPCHandlers() { withdraw_requests(); }

void InitIpm() {
  try {
    // The object is registered with the plugin manager before its handlers, so the plugin exists
    // by the time a request can reach it.
    auto ipm = std::make_shared<Ipm>();
    GetPluginManager()->Register(ipm);
    ipm->RegisterRPCHandlers();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"InitIPM - exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"InitIPM - non standard exception");
  }
}

// Does the same as Ipm::UnregisterRPCHandlers, with no Ipm instance needed.
void ShutdownIpm() { withdraw_requests(); }

}  // namespace tyk::standalone
