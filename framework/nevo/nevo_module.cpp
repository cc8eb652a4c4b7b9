/*
 * Keeps the process-wide network-environment module: the logger and bxlogger it hands on, plus
 * weakly cached notifier, storage manager and storage watcher that are created on first request
 * and reused while anyone holds them. All state sits behind one non-recursive mutex, so getters
 * that build on other getters call them before taking the lock. Logger changes are accepted only
 * while no notifier is alive, so objects created after a change see the new loggers. Released
 * loggers are held in a local declared outside or before the lock, so their release runs after
 * unlocking.
 */
#include "tyk/framework/nevo/nevo_module.h"

#include <utility>

#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"
#include "tyk/framework/nevo/logger_adapter.h"

namespace tyk::nevo {

namespace {

// The single in-process instance that load_nevo_module hands out.
tyk::mi::in_process_module<nevo_module> g_module;

using nevo_module_interface = tyk::mi::ModuleInterface<nevo_module_intf, &detail::load_nevo_module,
                                                       &detail::GetModuleLifetimeObject, detail::nevo_library_descriptor>;

}  // namespace

namespace detail {

std::shared_ptr<nevo_module_intf> load_nevo_module() {
  // The lifetime order decides where the module sits in teardown relative to other modules.
  return g_module.acquire<nevo_module_intf>(tyk::lifetime::order::network_environment_module);
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() { return tyk::mi::GetModuleLifetimeObject(); }

// Throws rather than returning null, so callers such as the server's short constructor can use the
// result directly.
std::shared_ptr<nevo_module_intf> nevo_module_instance() {
  std::shared_ptr<nevo_module_intf> module = tyk::mi::alive_module<nevo_module_interface>();
  if (!module) throw tyk::exceptions::error("The network-environment module is not available.");
  return module;
}

bool unload_nevo_module() { return nevo_module_interface().unload(); }

}  // namespace detail

// The reference handed over is adopted at once and released when the function returns, even when
// the call is refused.
bool nevo_module::set_bxlogger(bxlog::logger* logger) {
  // The reference the caller handed over goes whatever happens.
  const bxlog::logger_holder given = bxlog::logger_holder::adopt(logger);
  bxlog::logger_holder previous;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A live notifier was built with the current logger, so the change is refused.
    if (!notifier_.expired()) return false;
    bxlog::logger_holder installed;
    // Only a version 0 logger with a sink is installed; a null logger or any other version leaves
    // bxlogger_ empty.
    if (logger && logger->version == 0 && logger->sink) {
      bxlog::logger_sink* sink = logger->sink;
      // A sink from this same module is used directly; a sink from elsewhere is wrapped in an
      // adapter.
      if (sink->head.identity == bxlog::get_module_identity())
        installed = bxlog::logger_holder(&sink->head);
      else
        installed = bxlog::logger_adapter::create(sink);
    }
    previous = std::exchange(bxlogger_, std::move(installed));
  }
  return true;  // the previous logger is let go of outside the mutex
}

bool nevo_module::set_logger(std::shared_ptr<tyk::log::ILogger> logger) {
  // Declared before the lock guard, so it is destroyed after the guard unlocks and the old logger
  // is released outside the mutex.
  std::shared_ptr<tyk::log::ILogger> previous;
  std::lock_guard<std::mutex> hold(mutex_);
  // With a notifier alive, the call counts as a success only when the same logger is already
  // installed.
  if (!notifier_.expired()) return logger == logger_;
  previous = std::exchange(logger_, std::move(logger));
  return true;
}

std::shared_ptr<adapter_network_event_notifier_intf> nevo_module::get_adapter_network_event_notifier() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The cache is a weak pointer: once every holder drops the notifier, the next call builds a new
  // one from the loggers current at that time.
  if (std::shared_ptr<adapter_network_event_notifier_intf> live = notifier_.lock()) return live;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier =
      adapter_network_event_notifier::factory::create(logger_, bxlogger_);
  notifier_ = notifier;
  return notifier;
}

std::wstring nevo_module::storage_root_key(const std::wstring& vendor) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Every storage getter passes through here, so vendor_ holds the last vendor asked for.
  vendor_ = vendor;
  return ::tyk::nevo::storage_root_key(vendor);
}

std::shared_ptr<storage_manager_intf> nevo_module::get_storage_manager(const std::wstring& vendor) {
  // The notifier first: its getter takes the same mutex.
  std::shared_ptr<adapter_network_event_notifier_intf> notifier = get_adapter_network_event_notifier();
  const std::wstring root = storage_root_key(vendor);
  std::lock_guard<std::mutex> hold(mutex_);
  // A live manager is returned even for a different vendor; the root key only matters when a new
  // one is created.
  if (std::shared_ptr<storage_manager_intf> live = storage_manager_.lock()) return live;
  std::shared_ptr<storage_manager_intf> manager =
      storage_manager::factory::create(root, std::move(notifier), logger_, bxlogger_);
  storage_manager_ = manager;
  return manager;
}

std::shared_ptr<storage_watcher_intf> nevo_module::get_storage_watcher(const std::wstring& vendor) {
  const std::wstring root = storage_root_key(vendor);
  std::lock_guard<std::mutex> hold(mutex_);
  // As with the manager, the vendor only takes effect when no watcher is alive.
  if (std::shared_ptr<storage_watcher_intf> live = storage_watcher_.lock()) return live;
  std::shared_ptr<storage_watcher_intf> watcher = storage_watcher::factory::create(root, logger_, bxlogger_);
  storage_watcher_ = watcher;
  return watcher;
}

std::shared_ptr<app_storage_intf> nevo_module::get_app_storage(const std::wstring& vendor,
                                                               const std::wstring& application_id) {
  // Both are fetched before the lock is taken, because each getter takes mutex_ itself.
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(vendor);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(vendor);
  std::lock_guard<std::mutex> hold(mutex_);
  return app_storage_factory_.create(application_id, std::move(manager), std::move(watcher), logger_, bxlogger_);
}

std::shared_ptr<common_storage_intf> nevo_module::get_common_storage(const std::wstring& vendor) {
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(vendor);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(vendor);
  std::lock_guard<std::mutex> hold(mutex_);
  return common_storage::factory::create(std::move(manager), std::move(watcher), logger_, bxlogger_);
}

// Gets each part through its own getter first; the loggers are then copied under one lock, so the
// internal storage and the helper API share the same pair.
std::shared_ptr<helper_api_intf> nevo_module::get_helper_api(const std::wstring& vendor) {
  std::shared_ptr<adapter_network_event_notifier_intf> notifier = get_adapter_network_event_notifier();
  std::shared_ptr<common_storage_intf> common = get_common_storage(vendor);
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(vendor);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(vendor);
  std::shared_ptr<tyk::log::ILogger> logger;
  bxlog::logger_holder bxlogger;
  std::unique_ptr<app_storage_intf> internal;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    logger = logger_;
    bxlogger = bxlogger_;
    internal = internal_storage::factory::create(std::move(manager), std::move(watcher), logger, bxlogger);
  }
  // Outside the mutex: the helper API registers with the notifier and reads the store.
  return helper_api::factory::create(std::move(notifier), std::move(common), std::move(internal), std::move(logger),
                                     std::move(bxlogger));
}

}  // namespace tyk::nevo
