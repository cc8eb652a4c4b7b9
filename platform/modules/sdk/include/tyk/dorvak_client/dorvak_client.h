// The telemetry client of tykreport.dll. A client keeps every event it is handed as one
// record in its folder ("<folder>\events\<sequence>.json", written durably before Submit
// returns) until it is uploaded, with the options' proxy and HTTP settings, to the URL
// the machine names (if any). Shutdown lets the stores and uploads under way finish
// within its time-out and refuses new events of the clients made so far.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tyk/mi/module_lifetime.h"
#include "tyk/net/net_settings.h"
#include "tyk/sdk.h"
#include "tyk/threading/universal_timeout.h"
#include "tyk/version_check.h"

namespace tyk::dorvak_client {

// What a record holds of an event and of the product that sent it.
struct client_event {
  uint64_t time = 0;  // FILETIME, UTC
  uint32_t product_code = 0;
  uint32_t product_subcode = 0;
  std::wstring product_version;
  uint32_t build = 0;
  std::wstring hardware_id;
  std::wstring installation_guid;
  int32_t category = 0;
  int32_t type = 0;
  int32_t payload_format = 0;
  int32_t payload_format_version = 0;
  std::vector<uint8_t> payload;
};

class IDorvakClient : public tyk::InterfaceBase {
 public:
  static constexpr int version = 7;
  // True once the record is stored; false when the client is shut down or the record
  // could not be written (logged).
  virtual bool Submit(const client_event& event) = 0;
  virtual std::wstring GetFolder() = 0;
};

class IDorvakClientOptions : public tyk::InterfaceBase {
 public:
  static constexpr int version = 4;
  virtual void SetProxySettings(std::shared_ptr<tyk::net::ProxySettings> proxy) = 0;
  virtual void SetHttpSettings(std::shared_ptr<tyk::net::HttpSettings> http) = 0;
  virtual std::shared_ptr<tyk::net::ProxySettings> GetProxySettings() = 0;
  virtual std::shared_ptr<tyk::net::HttpSettings> GetHttpSettings() = 0;
};

class IDorvakClientConfiguration : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
  virtual void SetOptions(const std::shared_ptr<IDorvakClientOptions>& options) = 0;
  // A copy of the options in force: changes count once handed back with SetOptions.
  virtual std::shared_ptr<IDorvakClientOptions> GetOptions() = 0;
};

class IDorvakClientModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 6;
  // A client over the folder (a Windows path), created when missing.
  virtual std::shared_ptr<IDorvakClient> CreateClient(const std::wstring& folder) = 0;
  virtual void Shutdown(tyk::threading::universal_timeout timeout) = 0;
  virtual std::shared_ptr<IDorvakClientConfiguration> GetConfiguration() = 0;
  virtual void SetLogFile(const std::wstring& path) = 0;
  // Identifies this run of the product in the records.
  virtual void SetRandomId(uint64_t id) = 0;
};

}  // namespace tyk::dorvak_client

// Exports of tykreport.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::dorvak_client::IDorvakClientModule>
tyk_dorvak_client_detail_CreateDorvakClientModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_dorvak_client_detail_GetModuleLifetimeObject();
