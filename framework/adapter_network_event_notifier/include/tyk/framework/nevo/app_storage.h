// Views of the engine's registry store with an application id bound: an application's
// storage, the engine's internal storage ("Nevo") and the common storage ("Common", with
// the adapters' "IsVPN" flags and the machine-wide "geo"). Each forwards to the one
// storage manager and registers handlers with the one storage watcher; the storage
// manager's exceptions pass through.
//
// Reads and handler registrations take an optional application id: empty means the bound
// one, any other replaces it for that call. Writes and deletes always go to the bound id.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/storage_watcher.h"

namespace tyk::nevo {

class app_storage_intf {
 public:
  virtual ~app_storage_intf() = default;
  virtual void save_app_value(const std::wstring& name, const Json::Value& value) = 0;
  virtual void save_value(const GUID& network_id, const std::wstring& name, const Json::Value& value) = 0;
  // The default of L"" must stay the same here and in app_storage, since C++ takes a virtual
  // function's default arguments from the static type of the call: differing defaults would make
  // the same call behave differently through the interface and through the class.
  virtual Json::Value load_app_value(const std::wstring& name, const std::wstring& app_id = L"") = 0;
  virtual Json::Value load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id = L"") = 0;
  // This overload takes a caller's Json::Value to read into and returns a reference, so one object
  // can be reused across several reads instead of returning a new value each time.
  virtual Json::Value& load_value(Json::Value& out, const GUID& network_id, const std::wstring& name,
                                  const std::wstring& app_id = L"") = 0;
  virtual void delete_value(const GUID& network_id, const std::wstring& name) = 0;
  // The family argument picks which preferred network, IPv4 or IPv6, holds the value, so the same
  // name can hold a different value on each family's preferred network.
  virtual void save_value_to_preferred_network(const std::wstring& name, const Json::Value& value, USHORT family) = 0;
  virtual Json::Value load_value_from_preferred_network(const std::wstring& name, USHORT family,
                                                        const std::wstring& app_id = L"") = 0;
  virtual Json::Value& load_value_from_preferred_network(Json::Value& out, const std::wstring& name, USHORT family,
                                                         const std::wstring& app_id = L"") = 0;
  virtual void delete_value_from_preferred_network(const std::wstring& name, USHORT family) = 0;
  virtual void save_adapter_value(const GUID& adapter_id, const std::wstring& name, const Json::Value& value) = 0;
  virtual Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                         const std::wstring& app_id = L"") = 0;
  virtual Json::Value& load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& name,
                                          const std::wstring& app_id = L"") = 0;
  virtual void delete_adapter_value(const GUID& adapter_id, const std::wstring& name) = 0;
  // There is no application id parameter, so this can only clear the bound application's values,
  // never another application's.
  virtual void delete_app_values() = 0;
  // A non-empty app_id watches another application's changes through this view, which is how one
  // view can follow a second application's storage without a view of its own.
  virtual std::shared_ptr<tyk::registrator_intf> register_change_handler(storage_change_handler* handler,
                                                                         const std::wstring& app_id = L"") = 0;
};

// A narrower surface than app_storage_intf. Its only writes are the typed is-VPN and geo ones, and
// its general loads read other applications' network, adapter and preferred-network values.
class common_storage_intf {
 public:
  virtual ~common_storage_intf() = default;
  virtual void set_is_vpn(const GUID& adapter_id, bool is_vpn) = 0;
  // A stored value that is no JSON boolean: value_corrupted.
  virtual bool get_is_vpn(const GUID& adapter_id) = 0;
  virtual void delete_is_vpn(const GUID& adapter_id) = 0;
  virtual Json::Value get_geo() = 0;
  virtual void set_geo(const Json::Value& value) = 0;
  virtual Json::Value load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id = L"") = 0;
  virtual Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                         const std::wstring& app_id = L"") = 0;
  // Unlike app_storage's form, app_id comes before family and has no default. Swapping the two
  // arguments does not compile, since a wide string and a USHORT do not convert into each other.
  virtual Json::Value load_value_from_preferred_network(const std::wstring& name, const std::wstring& app_id,
                                                        USHORT family) = 0;
  virtual std::shared_ptr<tyk::registrator_intf> register_change_handler(storage_change_handler* handler,
                                                                         const std::wstring& app_id = L"") = 0;
  // Changes of every application but "Nevo".
  virtual std::shared_ptr<tyk::registrator_intf> register_storage_handler(storage_change_handler* handler) = 0;
};

// Implements the per-application view. The logging base is private, so the class can log but
// callers cannot reach its logging through an app_storage.
class app_storage : public app_storage_intf, private tyk::log::logging_base {
 public:
  // The virtual create lets a derived factory supply a different product. Callers get only the
  // interface, so the concrete class can change without touching them.
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<app_storage_intf> create(const std::wstring& app_id,
                                                     std::shared_ptr<storage_manager_intf> manager,
                                                     std::shared_ptr<storage_watcher_intf> watcher,
                                                     std::shared_ptr<tyk::log::ILogger> logger,
                                                     bxlog::logger_holder channel);
  };

  app_storage(const std::wstring& app_id, std::shared_ptr<storage_manager_intf> manager,
              std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<tyk::log::ILogger> logger,
              bxlog::logger_holder channel);

  void save_app_value(const std::wstring& name, const Json::Value& value) override;
  void save_value(const GUID& network_id, const std::wstring& name, const Json::Value& value) override;
  Json::Value load_app_value(const std::wstring& name, const std::wstring& app_id = L"") override;
  Json::Value load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id = L"") override;
  Json::Value& load_value(Json::Value& out, const GUID& network_id, const std::wstring& name,
                          const std::wstring& app_id = L"") override;
  void delete_value(const GUID& network_id, const std::wstring& name) override;
  void save_value_to_preferred_network(const std::wstring& name, const Json::Value& value, USHORT family) override;
  Json::Value load_value_from_preferred_network(const std::wstring& name, USHORT family,
                                                const std::wstring& app_id = L"") override;
  Json::Value& load_value_from_preferred_network(Json::Value& out, const std::wstring& name, USHORT family,
                                                 const std::wstring& app_id = L"") override;
  void delete_value_from_preferred_network(const std::wstring& name, USHORT family) override;
  void save_adapter_value(const GUID& adapter_id, const std::wstring& name, const Json::Value& value) override;
  Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                 const std::wstring& app_id = L"") override;
  Json::Value& load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& name,
                                  const std::wstring& app_id = L"") override;
  void delete_adapter_value(const GUID& adapter_id, const std::wstring& name) override;
  void delete_app_values() override;
  std::shared_ptr<tyk::registrator_intf> register_change_handler(storage_change_handler* handler,
                                                                 const std::wstring& app_id = L"") override;

 protected:
  // The bound id, or the given one when it is not empty.
  const std::wstring& reader(const std::wstring& app_id) const { return app_id.empty() ? app_id_ : app_id; }

  // The id that writes, deletes and empty-id reads use. reader returns a reference either to this
  // member or to the caller's own argument, so a result taken from a temporary id must not outlive
  // that call's full expression.
  std::wstring app_id_;
  // Shared ownership keeps the manager and the watcher alive as long as any view built on them
  // lives, so several views can be handed the same pair.
  std::shared_ptr<storage_manager_intf> manager_;
  std::shared_ptr<storage_watcher_intf> watcher_;
  // Per logger_holder, this keeps one counted reference of its own on the host's logger, or none
  // when it was given none.
  bxlog::logger_holder channel_;
};

// The application storage of the engine itself, "Nevo".
struct internal_storage {
  // Private inheritance keeps this factory from being used as an app_storage::factory from
  // outside. The base's create taking an application id is hidden here too, so callers can reach
  // only the id-less create below.
  struct factory : private app_storage::factory {
    virtual ~factory() = default;
    // Takes no application id: the engine's own id is fixed, so a caller cannot bind the internal
    // view to another application.
    virtual std::unique_ptr<app_storage_intf> create(std::shared_ptr<storage_manager_intf> manager,
                                                     std::shared_ptr<storage_watcher_intf> watcher,
                                                     std::shared_ptr<tyk::log::ILogger> logger,
                                                     bxlog::logger_holder channel);
  };
};

// Private inheritance reuses app_storage's members and reader without exposing the
// app_storage_intf surface. Holders of a common_storage reach only common_storage_intf, so they
// cannot save or delete arbitrary common values.
class common_storage : public common_storage_intf, private app_storage {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<common_storage_intf> create(std::shared_ptr<storage_manager_intf> manager,
                                                        std::shared_ptr<storage_watcher_intf> watcher,
                                                        std::shared_ptr<tyk::log::ILogger> logger,
                                                        bxlog::logger_holder channel);
  };

  // No application id is taken: the common storage's id is fixed for every instance.
  common_storage(std::shared_ptr<storage_manager_intf> manager, std::shared_ptr<storage_watcher_intf> watcher,
                 std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  // Keyed by adapter, not by network, so the flag follows the adapter across every network it
  // joins.
  void set_is_vpn(const GUID& adapter_id, bool is_vpn) override;
  bool get_is_vpn(const GUID& adapter_id) override;
  void delete_is_vpn(const GUID& adapter_id) override;
  Json::Value get_geo() override;
  void set_geo(const Json::Value& value) override;
  // These overrides also hide app_storage's same-named loads. The forms that read into a caller's
  // value are therefore not offered on the common view.
  Json::Value load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id = L"") override;
  Json::Value load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                 const std::wstring& app_id = L"") override;
  Json::Value load_value_from_preferred_network(const std::wstring& name, const std::wstring& app_id,
                                                USHORT family) override;
  std::shared_ptr<tyk::registrator_intf> register_change_handler(storage_change_handler* handler,
                                                                 const std::wstring& app_id = L"") override;
  // Unlike register_change_handler, which follows one application (the bound one or app_id), this
  // receives changes across applications, as the interface's comment defines.
  std::shared_ptr<tyk::registrator_intf> register_storage_handler(storage_change_handler* handler) override;
};

}  // namespace tyk::nevo
