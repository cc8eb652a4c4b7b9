// The network-environment engine's module: the one object of the process through which
// the engine's parts are reached. It holds the loggers the parts are given, creates the
// notifier, the storage manager and the storage watcher on first demand and holds them
// only weakly (each lives while some part holds it), and makes a new application storage,
// common storage or helper API on every request. Compiled into the program and reached
// through its module-interface instance:
//
//   std::shared_ptr<tyk::nevo::nevo_module_intf> module = tyk::nevo::detail::nevo_module_instance();
//   module->set_logger(logger);
//   std::shared_ptr<tyk::nevo::adapter_network_event_notifier_intf> notifier =
//       module->get_adapter_network_event_notifier();
//
// The module object lives until the process's at-exit actions (order 201004). Any thread;
// every operation takes the module mutex for its own work only.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)

#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "mi/module.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/helper_api.h"
#include "tyk/framework/nevo/app_storage.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/storage_watcher.h"
#include "tyk/mi/exportable.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::nevo {

class nevo_module_intf : public virtual tyk::mi::IModule,
                         public virtual tyk::mi::IExportable,
                         public virtual tyk::mi::InterfaceObjectReference {
 public:
  // Installs the engine-log-channel logger for parts made from now on; false while a
  // notifier exists. `logger` brings one reference, which the call always lets go of.
  virtual bool set_bxlogger(bxlog::logger* logger) = 0;
  // Installs the classic logger; while a notifier exists, only whether it is the one held.
  virtual bool set_logger(std::shared_ptr<tyk::log::ILogger> logger) = 0;
  // The one notifier, made on first demand; what its construction throws passes.
  virtual std::shared_ptr<adapter_network_event_notifier_intf> get_adapter_network_event_notifier() = 0;
  // New views of the store under HKLM "SOFTWARE\<vendor>\Nevo\Storage".
  virtual std::shared_ptr<app_storage_intf> get_app_storage(const std::wstring& vendor,
                                                            const std::wstring& application_id) = 0;
  virtual std::shared_ptr<common_storage_intf> get_common_storage(const std::wstring& vendor) = 0;
  // A new helper API, registered with the notifier.
  virtual std::shared_ptr<helper_api_intf> get_helper_api(const std::wstring& vendor) = 0;
};

class nevo_module final : public tyk::mi::Module<nevo_module_intf>,
                          private adapter_network_event_notifier::factory,
                          private storage_manager::factory,
                          private common_storage::factory,
                          private internal_storage::factory,
                          private storage_watcher::factory,
                          private helper_api::factory {
 public:
  nevo_module() = default;
  nevo_module(const nevo_module&) = delete;
  nevo_module& operator=(const nevo_module&) = delete;

  bool set_bxlogger(bxlog::logger* logger) override;
  bool set_logger(std::shared_ptr<tyk::log::ILogger> logger) override;
  std::shared_ptr<adapter_network_event_notifier_intf> get_adapter_network_event_notifier() override;
  std::shared_ptr<app_storage_intf> get_app_storage(const std::wstring& vendor,
                                                    const std::wstring& application_id) override;
  std::shared_ptr<common_storage_intf> get_common_storage(const std::wstring& vendor) override;
  std::shared_ptr<helper_api_intf> get_helper_api(const std::wstring& vendor) override;

  std::shared_ptr<storage_manager_intf> get_storage_manager(const std::wstring& vendor);
  std::shared_ptr<storage_watcher_intf> get_storage_watcher(const std::wstring& vendor);
  // "SOFTWARE\" + vendor + "\Nevo\Storage"; the vendor name is kept.
  std::wstring storage_root_key(const std::wstring& vendor);

 private:
  // A member, not a base: the internal storage's factory is one already.
  app_storage::factory app_storage_factory_;
  std::wstring vendor_;  // under mutex_
  std::mutex mutex_;
  std::shared_ptr<tyk::log::ILogger> logger_;
  bxlog::logger_holder bxlogger_;
  std::weak_ptr<adapter_network_event_notifier_intf> notifier_;
  std::weak_ptr<storage_manager_intf> storage_manager_;
  std::weak_ptr<storage_watcher_intf> storage_watcher_;
};

namespace detail {

// The module has no library of its own; the name only says where it could live.
struct nevo_library_descriptor {
  static constexpr const char* name = "tyknetenv.dll";
};

// The process-wide module object, made on first use and registered with the process-wide
// module lifetime; tyk::lifetime::object_already_destroyed after it ended at exit.
std::shared_ptr<nevo_module_intf> load_nevo_module();
// The process-wide lifetime object of the in-process modules.
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The module of the process-wide holder, acquired on first use; what its creation threw
// (stored and thrown to every later caller), or tyk::exceptions::error once it ended.
std::shared_ptr<nevo_module_intf> nevo_module_instance();
// The holder's unload: false, there is no library to unload.
bool unload_nevo_module();

}  // namespace detail

}  // namespace tyk::nevo
