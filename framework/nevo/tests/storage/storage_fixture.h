// The engine's store on a fresh machine: the root below "Zentu Software", the notifier
// double with the networks a test stages, and the store's parts built on demand (storage
// manager, watcher, common storage, request handler, event emitter) with the process log.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "services_fixture.h"
#include "tyk/framework/nevo/app_storage.h"
#include "tyk/framework/nevo/event_routing_storage_handler.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/storage_watcher.h"

namespace nevo_storage_test {

inline constexpr wchar_t kVendor[] = L"Zentu Software";
// The root as this 32-bit process names it, and as it lies in the hive.
inline constexpr wchar_t kRoot[] = L"SOFTWARE\\Zentu Software\\Nevo\\Storage";
inline constexpr wchar_t kHiveRoot[] = L"SOFTWARE\\WOW6432Node\\Zentu Software\\Nevo\\Storage";
// The same for reg.exe's syntax in `kqmachine reg ... /reg:32`.
inline constexpr char kToolRoot[] = "HKLM\\SOFTWARE\\Zentu Software\\Nevo\\Storage";

class StorageTest : public nevo_services_test::ServicesTest {
 protected:
  // The maker's libraries also where a 32-bit process loads them from.
  Json::Value image_overrides() const override;
  void TearDown() override;

  std::shared_ptr<tyk::nevo::adapter_network_event_notifier_intf> notifier();
  // Made on first use; manager() again after reset_manager() makes a new one.
  std::shared_ptr<tyk::nevo::storage_manager_intf> manager();
  void reset_manager() { manager_.reset(); }
  std::shared_ptr<tyk::nevo::storage_watcher_intf> watcher();
  std::shared_ptr<tyk::nevo::common_storage_intf> common();
  std::shared_ptr<tyk::nevo::app_storage_intf> app(const std::wstring& app_id);
  // The fifteen requests and the changed events.
  void serve_requests();
  void raise_events();

  // An identified network of one wired adapter "{A-...}" with an IPv4 route, known to the
  // notifier, which has started. Returns its id.
  GUID stage_identified_network(DWORD n);

  // ROOT-relative key paths.
  static std::wstring key(const std::wstring& relative) { return std::wstring(kRoot) + L"\\" + relative; }
  static bool key_exists(const std::wstring& relative);
  // The raw data and type of a value, read through the hive's own path (64-bit view).
  static bool raw_value(const std::wstring& relative, const std::wstring& name, std::string& data, DWORD& type);
  static void write_sz(const std::wstring& relative, const std::wstring& name, const std::wstring& text);
  // Number of the store's application keys.
  static size_t app_key_count();
  // Names of the subkeys of HKLM\`path` (this process's view), in enumeration order.
  static std::vector<std::wstring> subkeys(const std::wstring& path);

  static std::string text_of(const Json::Value& value);
  static Json::Value set_args(const char* app, const GUID& network, const char* key_name, const Json::Value& value);

 private:
  std::shared_ptr<tyk::nevo::storage_manager_intf> manager_;
  std::shared_ptr<tyk::nevo::storage_watcher_intf> watcher_;
  std::shared_ptr<tyk::nevo::common_storage_intf> common_;
  std::unique_ptr<tyk::nevo::event_routing_storage_emitter> emitter_;
  std::unique_ptr<tyk::nevo::event_routing_storage_handler> handler_;
  tyk::nevo::request_checker_empty checker_;
};

}  // namespace nevo_storage_test
