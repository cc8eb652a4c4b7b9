// A stand-in for the engine's notifier in tests of the parts that use it: it keeps real
// network profiles under a real engine lock, answers the queries from them as the notifier
// does (views with a shared hold of the lock, network-id order, connectivity filter), and
// raises the change callbacks when the test says so. The test sets the profiles, the
// preferred networks, the global connectivity, the started flag, the geolocation answer
// and the setters' failure, and reads what was asked of it.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"

namespace nevo_testing {

class notifier_double : public tyk::nevo::adapter_network_event_notifier_intf {
 public:
  notifier_double() = default;
  notifier_double(const notifier_double&) = delete;
  notifier_double& operator=(const notifier_double&) = delete;

  // --- What the test sets (under the engine lock's exclusive hold) ---
  // Adds or replaces the network of that id.
  void add_network(std::shared_ptr<tyk::nevo::network_profile> network);
  void remove_network(const GUID& network_id);
  // The family's preferred network (a known id), or none for the zero GUID.
  void set_preferred_ipv4(const GUID& network_id);
  void set_preferred_ipv6(const GUID& network_id);
  void set_connectivity(tyk::nevo::connectivity_pair connectivity);
  void set_started(bool started) { started_ = started; }
  // Windows refusing the setters with this HRESULT ("Failed to set network category" or
  // "... name" as tyk::exceptions::error); 0: they succeed. An unknown network id makes
  // them throw std::out_of_range either way.
  void fail_setters(HRESULT hr);
  // The answer of get_geo; by default it throws network_is_offline.
  void set_geo(std::function<std::string(const GUID&)> answer);

  // --- Callbacks ---
  // Calls `call` for every registered handler, one at a time, as the notifier's dispatch
  // does: a handler's exception is caught and counted, the others still get the call.
  void raise(const std::function<void(tyk::nevo::adapter_network_change_handler&)>& call);
  bool has_handlers() { return handlers_.has_registrations(); }
  size_t caught_exceptions() const { return caught_; }

  // --- What was asked ---
  std::vector<bool> connectivity_queries();  // the force flag of each get_connectivity
  std::vector<std::pair<GUID, int>> category_calls();
  std::vector<std::pair<GUID, std::wstring>> name_calls();
  int start_calls() const { return start_calls_; }

  // The engine lock, and whether a writer takes it at once (then lets it go): false while
  // some thread still holds it.
  tyk::nevo::rw_recursive_mutex& lock() { return lock_; }
  bool writer_takes_lock_at_once();

  // --- The notifier's interface ---
  // Sets the started flag and announces on_initialized (once); returns its callback mutex.
  std::unique_lock<std::recursive_mutex> start() override;
  bool is_started() const override { return started_; }
  std::shared_ptr<tyk::registrator_intf> register_handler(tyk::nevo::adapter_network_change_handler* handler) override;
  void for_each_network(const std::function<void(const tyk::nevo::network_profile&)>& visit,
                        tyk::nevo::connectivity_e minimum) override;
  tyk::nevo::locked_network get_network(const GUID& network_id) override;
  tyk::nevo::locked_network get_preferred_network_ipv4() override;
  tyk::nevo::locked_network get_preferred_network_ipv6() override;
  tyk::nevo::locked_network get_preferred_network(USHORT family) override;
  // The adapter of a connection of some network.
  tyk::nevo::locked_adapter find_adapter_by_guid(const GUID& adapter_id) override;
  tyk::nevo::connectivity_pair get_connectivity(bool force_check) override;
  void set_network_category(const GUID& network_id, int category) override;
  void set_network_name(const GUID& network_id, const std::wstring& name) override;
  std::string get_geo(const GUID& network_id) override;

 private:
  using profile_ptr = std::shared_ptr<tyk::nevo::network_profile>;
  using callback = std::function<void(tyk::nevo::adapter_network_change_handler*)>;

  tyk::nevo::locked_network view(const profile_ptr* which);
  void check_setter(const GUID& network_id, const char* failure);

  tyk::nevo::rw_recursive_mutex lock_;
  std::map<GUID, profile_ptr, tyk::nevo::guid_less> networks_;  // under lock_
  profile_ptr preferred_ipv4_;
  profile_ptr preferred_ipv6_;
  tyk::nevo::connectivity_pair connectivity_;
  std::atomic<bool> started_{false};

  std::recursive_mutex callback_mutex_;
  tyk::reg_holder<void, const callback&> handlers_;
  std::atomic<size_t> caught_{0};
  std::atomic<int> start_calls_{0};

  std::mutex record_lock_;  // guards what follows
  HRESULT setter_failure_ = S_OK;
  std::function<std::string(const GUID&)> geo_;
  std::vector<bool> connectivity_queries_;
  std::vector<std::pair<GUID, int>> category_calls_;
  std::vector<std::pair<GUID, std::wstring>> name_calls_;
};

}  // namespace nevo_testing
