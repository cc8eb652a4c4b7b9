/*
 * Wraps the NLM access object and monitor behind the manager interface. Construction creates a
 * manual-reset wake event, the access object and the monitor (given this), then initialises the
 * monitor. start begins monitoring and hands back manager_lock_ still held. Monitor change
 * callbacks run under that lock and reach handlers through notifier_. A failed no-throw listing
 * starts at most one recovery thread, which retries with doubling waits. The destructor stops and
 * joins that thread before it stops and uninitialises the monitor.
 */
#include "tyk/framework/nevo/network_list_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;
// Recovery waits run 1000, 2000, 4000, 8000, 16000, 32000 ms, then stay at 60000.
constexpr DWORD kFirstRecoveryWaitMs = 1000;
constexpr DWORD kLongestRecoveryWaitMs = 60000;

// Keeps the HRESULT's 32 bits, so a failing (negative) HRESULT becomes an unsigned code with the
// same bit pattern.
unsigned code_of(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

std::unique_ptr<network_list_manager_intf> network_list_manager::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<network_list_manager>(std::move(logger), std::move(channel));
}

network_list_manager::network_list_manager(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(logger, "nevo"),
      channel_(channel),
      notifier_(logger, channel),
      recovery_wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The event is manual-reset and starts unset, so once the destructor sets it, every later
  // recovery wait returns at once.
  if (!recovery_wake_) throw tyk::exceptions::error(GetLastError(), "Failed to create an event");
  access_ = std::make_unique<TykWinNLMManager>(logger);
  monitor_ = std::make_unique<TykWinNLMMonitor>(logger, this);
  const HRESULT r = monitor_->Initialize();
  if (FAILED(r)) {
    static log_point point{5, 3, "network_list_manager.network_list_manager.fail Initialize NLM monitor [result:0x%08x]"};
    engine_log(point, kRule, *this, channel_, r);
    // The destructor does not run when the constructor throws, so the event is closed here.
    CloseHandle(recovery_wake_);
    throw tyk::exceptions::error(code_of(r), "Failed to initialize nlm monitor.");
  }
}

network_list_manager::~network_list_manager() {
  {
    std::lock_guard<std::mutex> hold(manager_lock_);
    // Set under manager_lock_ because the recovery loop reads it under that lock after each wait.
    stop_requested_ = true;
  }
  // Cuts short a recovery wait of up to 60 s so the join below does not sit through it.
  SetEvent(recovery_wake_);
  {
    // Holding recovery_lock_ keeps list_networks from starting a new recovery thread during the
    // join.
    std::lock_guard<std::mutex> hold(recovery_lock_);
    if (recovery_.joinable()) recovery_.join();
  }
  if (started_) monitor_->StopMonitoring();
  monitor_->Uninitialize();
  access_.reset();
  monitor_.reset();
  CloseHandle(recovery_wake_);
}

// Returns manager_lock_ still held, so change callbacks and recovery, which take that lock, wait
// until the caller drops it. A failed start releases the lock as the exception leaves.
std::unique_lock<std::mutex> network_list_manager::start(const std::vector<TykWinNLMNetwork>* initial) {
  static log_point starting{2, 4, "network_list_manager.start.start"};
  engine_log(starting, kRule, *this, channel_);
  std::unique_lock<std::mutex> held(manager_lock_);
  const HRESULT r = monitor_->StartMonitoring(initial);
  if (FAILED(r)) {
    static log_point point{5, 3, "network_list_manager.start.fail start NLM monitor [result:0x%08x]"};
    engine_log(point, kRule, *this, channel_, r);
    throw tyk::exceptions::error(code_of(r), "Failed to start nlm monitor.");
  }
  started_ = true;
  static log_point success{2, 4, "network_list_manager.start.success"};
  engine_log(success, kRule, *this, channel_);
  return held;
}

std::shared_ptr<void> network_list_manager::register_handler(network_list_change_handler* handler) {
  return notifier_.register_handler(handler);
}

std::vector<TykWinNLMNetwork> network_list_manager::list_networks(bool connected_only) {
  std::vector<TykWinNLMNetwork> out;
  const HRESULT r = access_->ListNetworks(out, connected_only);
  if (FAILED(r)) {
    static log_point point{7, 2, "network_list_manager.list_networks.fail NLM ListNetworks [hr:0x%08x]"};
    engine_log(point, kRule, *this, channel_, r);
    throw tyk::exceptions::error(code_of(r), "Failed to List networks from NLM");
  }
  return out;
}

// A failed listing is not thrown. It returns an empty vector and starts a recovery thread unless
// one is already running.
std::vector<TykWinNLMNetwork> network_list_manager::list_networks(no_throw_t, bool connected_only) {
  std::vector<TykWinNLMNetwork> out;
  const HRESULT r = access_->ListNetworks(out, connected_only);
  if (SUCCEEDED(r)) return out;
  static log_point point{5, 3, "network_list_manager.list_networks.fail NLM ListNetworks with recovery [hr:0x%08x]"};
  engine_log(point, kRule, *this, channel_, r);
  out.clear();
  // One recovery at a time: a listing that fails while one runs leaves it to that one.
  std::lock_guard<std::mutex> hold(recovery_lock_);
  if (recovering_) return out;
  // Assigning to a joinable std::thread calls std::terminate.
  if (recovery_.joinable()) recovery_.join();  // an earlier one that has ended
  recovering_ = true;
  try {
    recovery_ = std::thread([this] { recover_from_failed_list_networks(); });
  } catch (...) {
    // Cleared so a later failed listing can try again when no thread could be started.
    recovering_ = false;
    throw;
  }
  return out;
}

void network_list_manager::recover_from_failed_list_networks() {
  struct done_at_exit {
    std::atomic<bool>& flag;
    ~done_at_exit() { flag = false; }
  } done{recovering_};
  static log_point start{2, 4, "network_list_manager.recover_from_failed_list_networks.start"};
  engine_log(start, kRule, *this, channel_);
  std::unique_lock<std::mutex> held(manager_lock_);
  DWORD wait_ms = kFirstRecoveryWaitMs;
  for (;;) {
    // The wait follows the machine's clock and lets the manager lock go.
    held.unlock();
    WaitForSingleObject(recovery_wake_, wait_ms);
    held.lock();
    if (stop_requested_) {
      static log_point stopped{2, 4, "network_list_manager.recover_from_failed_list_networks.stop"};
      engine_log(stopped, kRule, *this, channel_);
      return;
    }
    try {
      static log_point process{0, 5, "network_list_manager.recover_from_failed_list_networks.process"};
      engine_log(process, kRule, *this, channel_);
      std::vector<TykWinNLMNetwork> probe;
      // Recovery succeeds only when a full listing (connected or not) and a monitor update both
      // succeed. Either failure doubles the wait and tries again.
      HRESULT r = access_->ListNetworks(probe, false);
      if (FAILED(r)) {
        static log_point point{5, 3, "network_list_manager.recover_from_failed_list_networks.fail ListNetworks [hr:0x%08x]"};
        engine_log(point, kRule, *this, channel_, r);
      } else if (FAILED(r = monitor_->UpdateNetworks())) {
        static log_point point{5, 3,
                               "network_list_manager.recover_from_failed_list_networks.fail UpdateNetworks [hr:0x%08x]"};
        engine_log(point, kRule, *this, channel_, r);
      } else {
        static log_point success{2, 4, "network_list_manager.recover_from_failed_list_networks.success"};
        engine_log(success, kRule, *this, channel_);
        return;
      }
      wait_ms = std::min(wait_ms * 2, kLongestRecoveryWaitMs);
    } catch (const tyk::exceptions::error& e) {
      static log_point point{0, 5, "network_list_manager.recover_from_failed_list_networks.exception"};
      engine_log_error(point, kRule, *this, channel_, e);
    } catch (...) {
      static log_point point{7, 2, "network_list_manager.recover_from_failed_list_networks.exception general"};
      engine_log(point, kRule, *this, channel_);
      return;
    }
  }
}

// An id answered with E_UNEXPECTED counts as unknown and returns the network as built from the
// logger alone. Other failures are still thrown.
TykWinNLMNetwork network_list_manager::get_network(const GUID& network_id, no_throw_t) {
  TykWinNLMNetwork out(logger());
  const HRESULT r = access_->GetNetwork(out, network_id);
  if (r == E_UNEXPECTED) {
    static log_point point{0, 5, "network_list_manager.get_network.fail id is invalid, return empty [id:%s]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id));
    return out;
  }
  if (FAILED(r)) {
    static log_point point{7, 2, "network_list_manager.get_network_impl.fail [id:%s, hr:0x%08x]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id), r);
    throw tyk::exceptions::error(code_of(r), "network_list_manager::get_network failed.");
  }
  return out;
}

// An unknown id (E_UNEXPECTED) throws std::out_of_range, so set_network_category and
// set_network_name fail before changing anything.
TykWinNLMNetwork network_list_manager::get_network(const GUID& network_id) {
  TykWinNLMNetwork out(logger());
  const HRESULT r = access_->GetNetwork(out, network_id);
  if (r == E_UNEXPECTED) {
    static log_point point{7, 2, "network_list_manager.get_network_impl.fail id is invalid throw [id:%s]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id));
    throw std::out_of_range("get_network failed because network of given ID doesn't exist.");
  }
  if (FAILED(r)) {
    static log_point point{7, 2, "network_list_manager.get_network_impl.fail [id:%s, hr:0x%08x]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id), r);
    throw tyk::exceptions::error(code_of(r), "network_list_manager::get_network failed.");
  }
  return out;
}

void network_list_manager::set_network_category(const GUID& network_id, int category) {
  TykWinNLMNetwork network = get_network(network_id);
  const HRESULT r = network.SetNetworkCategory(static_cast<DWORD>(category));
  if (FAILED(r)) {
    static log_point point{
        7, 2,
        "network_list_manager.set_network_category.fail SetNetworkCategory [network_id:'%s', category:%d, hr:0x%08x]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id), category, r);
    throw tyk::exceptions::error(code_of(r), "Failed to set network category");
  }
}

void network_list_manager::set_network_name(const GUID& network_id, const std::wstring& name) {
  TykWinNLMNetwork network = get_network(network_id);
  const HRESULT r = network.SetNetName(name.c_str());
  if (FAILED(r)) {
    static log_point point{
        7, 2, "network_list_manager.set_network_name.fail Failed SetNetName [network_id:'%s', name:%s, hr:0x%08x]"};
    // The name is narrowed only for the log entry.
    engine_log(point, kRule, *this, channel_, guid_to_string(network_id), to_narrow(name), r);
    throw tyk::exceptions::error(code_of(r), "Failed to set network name");
  }
}

HRESULT network_list_manager::OnNLMChange(const TykWinNLMChange& change) {
  // Handlers run under manager_lock_, so never during a recovery attempt or while start's caller
  // holds the lock.
  std::lock_guard<std::mutex> hold(manager_lock_);
  notifier_.notify([&](network_list_change_handler* handler) { handler->on_network_change(change); });
  return 0;
}

HRESULT network_list_manager::OnNLMChanges(const std::vector<TykWinNLMChange>& changes) {
  std::lock_guard<std::mutex> hold(manager_lock_);
  notifier_.notify([&](network_list_change_handler* handler) { handler->on_network_changes(changes); });
  return 10;
}

}  // namespace tyk::nevo
