// The engine's window on the Network List Manager: lists its networks (all or the
// connected ones), reads one by id, changes a network's category or name, and hands the
// monitor's batches of change records to the one registered handler.
//
// start() returns the manager lock held: no batch reaches the handler before the caller
// has built its first state and dropped the lock. A failing no-throw listing returns an
// empty list and starts a recovery thread (one at a time) that retries after 1, 2, 4 ...
// 60 seconds and, once the manager answers, has the monitor read the list again, so that
// every network arrives as a NetAdded record.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (nevo_values.h)
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/nlm_monitor.h"
#include "tyk/framework/nevo/nlm_network.h"
#include "tyk/framework/nevo/simple_notifier.h"

namespace tyk::nevo {

// Selects the overloads that answer an expected failure (an unknown id, an unanswered
// listing) with an empty value instead of an exception.
struct no_throw_t {};
inline constexpr no_throw_t no_throw{};

// Implemented by the notifier; called on the monitor's thread under the manager lock.
class network_list_change_handler {
 public:
  virtual ~network_list_change_handler() = default;
  virtual void on_network_change(const TykWinNLMChange& change) { (void)change; }
  virtual void on_network_changes(const std::vector<TykWinNLMChange>& changes) { (void)changes; }
};

class network_list_manager_intf {
 public:
  virtual ~network_list_manager_intf() = default;
  // The list (may be null) is the monitor's first known state.
  virtual std::unique_lock<std::mutex> start(const std::vector<TykWinNLMNetwork>* initial) = 0;
  // One handler; a later registration replaces it; releasing the token clears it.
  virtual std::shared_ptr<void> register_handler(network_list_change_handler* handler) = 0;
  virtual std::vector<TykWinNLMNetwork> list_networks(no_throw_t, bool connected_only) = 0;
  // tyk::exceptions::error with the manager's HRESULT.
  virtual std::vector<TykWinNLMNetwork> list_networks(bool connected_only) = 0;
  // An unknown id gives an empty snapshot; other failures throw tyk::exceptions::error.
  virtual TykWinNLMNetwork get_network(const GUID& network_id, no_throw_t) = 0;
  // An unknown id throws std::out_of_range; a refusal tyk::exceptions::error.
  virtual void set_network_category(const GUID& network_id, int category) = 0;
  virtual void set_network_name(const GUID& network_id, const std::wstring& name) = 0;
};

class network_list_manager final : public network_list_manager_intf,
                                   public TykWinNLMChangeListener,
                                   private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<network_list_manager_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                              bxlog::logger_holder channel);
  };

  // Throws tyk::exceptions::error when the monitor cannot initialise.
  network_list_manager(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Ends and joins a recovery thread, then stops the monitor.
  ~network_list_manager() override;

  std::unique_lock<std::mutex> start(const std::vector<TykWinNLMNetwork>* initial) override;
  std::shared_ptr<void> register_handler(network_list_change_handler* handler) override;
  std::vector<TykWinNLMNetwork> list_networks(no_throw_t, bool connected_only) override;
  std::vector<TykWinNLMNetwork> list_networks(bool connected_only) override;
  TykWinNLMNetwork get_network(const GUID& network_id, no_throw_t) override;
  void set_network_category(const GUID& network_id, int category) override;
  void set_network_name(const GUID& network_id, const std::wstring& name) override;

  // The monitor's deliveries: 0 and 10 (the batch taken), handler or not.
  HRESULT OnNLMChange(const TykWinNLMChange& change) override;
  HRESULT OnNLMChanges(const std::vector<TykWinNLMChange>& changes) override;

 private:
  TykWinNLMNetwork get_network(const GUID& network_id);
  void recover_from_failed_list_networks();

  bxlog::logger_holder channel_;
  std::mutex manager_lock_;
  std::atomic<bool> started_{false};
  simple_notifier<network_list_change_handler> notifier_;
  bool stop_requested_ = false;  // under manager_lock_
  HANDLE recovery_wake_;         // manual-reset: set when the manager goes
  std::mutex recovery_lock_;     // the recovery thread's start and join
  std::thread recovery_;
  std::atomic<bool> recovering_{false};
  std::unique_ptr<TykWinNLMMonitor> monitor_;
  std::unique_ptr<TykWinNLMManager> access_;
};

}  // namespace tyk::nevo
