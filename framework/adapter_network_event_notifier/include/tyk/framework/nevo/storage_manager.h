// The engine's registry store: small JSON values of applications, kept per network, per
// gateway, per adapter and per application below one root key of HKEY_LOCAL_MACHINE (in
// the process's own registry view):
//
//   ROOT\APP                     the application's own values
//   ROOT\APP\Networks\{ID}       an identified network
//   ROOT\APP\Gateways\MAC        an unidentified network, by its next hop's MAC
//   ROOT\APP\Adapters\ADAPTER    an adapter, or a network known only by its one adapter
//
// each with the current values in its subkey "v2": REG_BINARY JSON text XORed with a
// fixed 16-byte table, or REG_SZ JSON text when the root's default value is "tykdbg" (any
// case). Other processes read and write the same layout, so both forms are read in either
// mode. The XOR table only keeps the values from being read at a glance; it protects
// nothing. Values of the older layout (REG_SZ in the owning key itself) are still read,
// and those of networks, gateways and adapters move to "v2" at construction.
//
// Failures are thrown as tyk::exceptions::nevo::storage exceptions. No lock of its own:
// each value is written or deleted by one registry call; network profiles are read under
// the notifier's shared hold, released before the registry is touched.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/network_profile.h"

namespace tyk::nevo {

// "SOFTWARE\<vendor>\Nevo\Storage", below HKEY_LOCAL_MACHINE.
std::wstring storage_root_key(const std::wstring& vendor);
// "<key>\<name>": only a backslash separates registry keys, so a "/" in an application id
// (or any name) stays part of that one key's name, unlike a file path join.
std::wstring storage_subkey(const std::wstring& key, const std::wstring& name);

class storage_manager_intf {
 public:
  virtual ~storage_manager_intf() = default;
  virtual void save_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name,
                          const Json::Value& value) = 0;
  virtual Json::Value load_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) = 0;
  virtual Json::Value& load_value(Json::Value& out, const GUID& network_id, const std::wstring& app_id,
                                  const std::wstring& name) = 0;
  virtual void delete_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) = 0;
  virtual void delete_network(const GUID& network_id) = 0;
  virtual void save_value_to_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                               const Json::Value& value, USHORT family) = 0;
  virtual Json::Value load_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                        USHORT family) = 0;
  virtual Json::Value& load_value_from_preferred_network(Json::Value& out, const std::wstring& app_id,
                                                         const std::wstring& name, USHORT family) = 0;
  virtual void delete_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                   USHORT family) = 0;
  virtual void save_adapter_value(const GUID& adapter_id, const std::wstring& app_id, const std::wstring& name,
                                  const Json::Value& value) = 0;
  virtual Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& app_id,
                                         const std::wstring& name) = 0;
  virtual Json::Value& load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& app_id,
                                          const std::wstring& name) = 0;
  virtual void delete_adapter_value(const GUID& adapter_id, const std::wstring& app_id, const std::wstring& name) = 0;
  virtual void delete_adapter(const GUID& adapter_id) = 0;
  virtual void delete_app_values(const std::wstring& app_id) = 0;
  virtual void save_app_value(const std::wstring& app_id, const std::wstring& name, const Json::Value& value) = 0;
  virtual Json::Value load_value(const std::wstring& app_id, const std::wstring& name) = 0;
};

class storage_manager : public storage_manager_intf,
                        public adapter_network_change_handler,
                        private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<storage_manager_intf> create(const std::wstring& root_key,
                                                         std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                                         std::shared_ptr<tyk::log::ILogger> logger,
                                                         bxlog::logger_holder channel);
  };

  // Reads the debug marker, registers with the notifier (running on_initialized when it
  // has started) and moves values of the older layout.
  storage_manager(const std::wstring& root_key, std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                  std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  ~storage_manager() override;
  storage_manager(const storage_manager&) = delete;
  storage_manager& operator=(const storage_manager&) = delete;

  void save_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name,
                  const Json::Value& value) override;
  Json::Value load_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) override;
  Json::Value& load_value(Json::Value& out, const GUID& network_id, const std::wstring& app_id,
                          const std::wstring& name) override;
  void delete_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) override;
  void delete_network(const GUID& network_id) override;
  void save_value_to_preferred_network(const std::wstring& app_id, const std::wstring& name, const Json::Value& value,
                                       USHORT family) override;
  Json::Value load_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                USHORT family) override;
  Json::Value& load_value_from_preferred_network(Json::Value& out, const std::wstring& app_id,
                                                 const std::wstring& name, USHORT family) override;
  void delete_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                           USHORT family) override;
  void save_adapter_value(const GUID& adapter_id, const std::wstring& app_id, const std::wstring& name,
                          const Json::Value& value) override;
  Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& app_id,
                                 const std::wstring& name) override;
  Json::Value& load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& app_id,
                                  const std::wstring& name) override;
  void delete_adapter_value(const GUID& adapter_id, const std::wstring& app_id, const std::wstring& name) override;
  void delete_adapter(const GUID& adapter_id) override;
  void delete_app_values(const std::wstring& app_id) override;
  void save_app_value(const std::wstring& app_id, const std::wstring& name, const Json::Value& value) override;
  Json::Value load_value(const std::wstring& app_id, const std::wstring& name) override;

  // adapter_network_change_handler: forgets the networks the notifier no longer knows.
  void on_initialized() override;
  void on_network_deleted(const network_profile& network) override;

  // The scrambled form of JSON text, and back (the same operation).
  static std::string scramble(const std::string& text);

 private:
  std::wstring app_key(const std::wstring& app_id) const;
  std::wstring network_storage_subkey(const network_profile& network, const std::wstring& app_id);
  std::wstring network_key_by_id(const GUID& network_id, const std::wstring& app_id);
  std::wstring preferred_network_key(const std::wstring& app_id, USHORT family);
  std::wstring adapter_key(const GUID& adapter_id, const std::wstring& app_id) const;
  // Key paths of every application below the root (none when it cannot be listed).
  std::vector<std::wstring> app_keys() const;

  void save_value_to_registry(const std::wstring& key, const std::wstring& name, const Json::Value& value);
  Json::Value load_value_from_registry(const std::wstring& key, const std::wstring& name);
  Json::Value load_value_from_registry_v1(const std::wstring& key, const std::wstring& name);
  void delete_value_from_registry(const std::wstring& key, const std::wstring& name);
  void v1_to_v2_migrate_subkeys(const std::wstring& kind_key);

  bxlog::logger_holder channel_;
  bool debug_mode_ = false;
  std::wstring root_key_;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::nevo
