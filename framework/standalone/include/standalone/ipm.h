// The in-product messaging page address (plug-in "IPM"): "app.IPM.BuildURL" answers the
// user interface with an HTTPS URL whose query carries the product's messaging
// parameters (the parameters extractor's defaults, then the caller's, then the debug
// overrides, each key once, in key order). Four debug requests override the host and
// single parameters in memory until they are reset or the service ends.
//
// Every request answers; a failure is the error {"code": 87, "description": text}.
// Handlers run on the event-routing delivery threads, several at once: the overrides are
// guarded by the plug-in's lock, which is never held while the extractor runs.
#pragma once
#include <json/value.h>

#include <map>
#include <mutex>
#include <string>

#include "standalone/library.h"

namespace tyk::standalone {

// The page host when the setting "zedef://servers/IPM/IPMURL" names none (the product's
// configuration carries the real one).
inline constexpr wchar_t kDefaultIpmHost[] = L"ipm.kilnquest.example";

class IIpm : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"IPM";
  // "https://<host>/?<key>=<value>&..." for a JSON object of URL parameters (an array
  // value repeats its key per element); std::logic_error when they are no object, or
  // when neither they nor the overrides hold "p_elm". Keys and values percent-encoded.
  virtual std::string BuildURL(const Json::Value& params) = 0;
};

class Ipm : public virtual IIpm {
 public:
  std::wstring GetName() override { return plugin_name; }
  std::string BuildURL(const Json::Value& params) override;
  // Registers the five "app.IPM.*" requests with the "RPC" plug-in (none without it). A
  // refused registration throws; those before it stay.
  virtual void RegisterRPCHandlers();
  // Withdraws them again (failures logged).
  virtual void UnregisterRPCHandlers();

  // The debug overrides, each with the request's parameters; std::exception on bad input.
  // A host is a host name, optionally with ":port" (1 to 65535).
  void SetOverriddenHost(const Json::Value& params);
  void ResetOverriddenHost();
  // The members of the object in the array's first text are added (later ones replace).
  void SetOverriddenUrlParams(const Json::Value& params);
  void ResetOverriddenUrlParams();

 private:
  std::mutex mutex_;
  std::string overridden_host_;
  std::map<std::string, std::string> overridden_url_params_;
};

// Whether the text is a host name with an optional ":port": nothing a URL could read as
// a scheme, user part, path, query or fragment.
bool IsHostWithOptionalPort(const std::string& text);

// The service's init step: creates and registers the plug-in and its requests; failures
// are logged and the init goes on.
void InitIpm();
// The service's stop step: withdraws the requests (the plug-in goes with the others);
// never throws.
void ShutdownIpm();

}  // namespace tyk::standalone
