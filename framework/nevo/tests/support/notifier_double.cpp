#include "nevo_testing/notifier_double.h"

#include <stdexcept>

#include "tyk/framework/nevo/nevo_exceptions.h"

namespace nevo_testing {

namespace nevo = tyk::nevo;

void notifier_double::add_network(profile_ptr network) {
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  networks_[network->network_id] = std::move(network);
}

void notifier_double::remove_network(const GUID& network_id) {
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  auto found = networks_.find(network_id);
  if (found == networks_.end()) return;
  if (preferred_ipv4_ == found->second) preferred_ipv4_.reset();
  if (preferred_ipv6_ == found->second) preferred_ipv6_.reset();
  networks_.erase(found);
}

void notifier_double::set_preferred_ipv4(const GUID& network_id) {
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  auto found = networks_.find(network_id);
  preferred_ipv4_ = found == networks_.end() ? nullptr : found->second;
}

void notifier_double::set_preferred_ipv6(const GUID& network_id) {
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  auto found = networks_.find(network_id);
  preferred_ipv6_ = found == networks_.end() ? nullptr : found->second;
}

void notifier_double::set_connectivity(nevo::connectivity_pair connectivity) {
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  connectivity_ = connectivity;
}

void notifier_double::fail_setters(HRESULT hr) {
  std::lock_guard<std::mutex> hold(record_lock_);
  setter_failure_ = hr;
}

void notifier_double::set_geo(std::function<std::string(const GUID&)> answer) {
  std::lock_guard<std::mutex> hold(record_lock_);
  geo_ = std::move(answer);
}

void notifier_double::raise(const std::function<void(nevo::adapter_network_change_handler&)>& call) {
  std::lock_guard<std::recursive_mutex> hold(callback_mutex_);
  handlers_.invoke(callback([&call](nevo::adapter_network_change_handler* handler) { call(*handler); }));
}

std::vector<bool> notifier_double::connectivity_queries() {
  std::lock_guard<std::mutex> hold(record_lock_);
  return connectivity_queries_;
}

std::vector<std::pair<GUID, int>> notifier_double::category_calls() {
  std::lock_guard<std::mutex> hold(record_lock_);
  return category_calls_;
}

std::vector<std::pair<GUID, std::wstring>> notifier_double::name_calls() {
  std::lock_guard<std::mutex> hold(record_lock_);
  return name_calls_;
}

bool notifier_double::writer_takes_lock_at_once() {
  if (!lock_.try_lock()) return false;
  lock_.unlock();
  return true;
}

std::unique_lock<std::recursive_mutex> notifier_double::start() {
  ++start_calls_;
  if (!started_.exchange(true)) raise([](nevo::adapter_network_change_handler& handler) { handler.on_initialized(); });
  return std::unique_lock<std::recursive_mutex>(callback_mutex_);
}

std::shared_ptr<tyk::registrator_intf> notifier_double::register_handler(nevo::adapter_network_change_handler* handler) {
  return handlers_.register_callback([this, handler](const callback& call) {
    try {
      call(handler);
    } catch (...) {
      ++caught_;
    }
  });
}

void notifier_double::for_each_network(const std::function<void(const nevo::network_profile&)>& visit,
                                       nevo::connectivity_e minimum) {
  std::shared_lock<nevo::rw_recursive_mutex> hold(lock_);
  for (const auto& [id, network] : networks_)
    if (network->better_connectivity() >= minimum) visit(*network);
}

nevo::locked_network notifier_double::view(const profile_ptr* which) {
  return nevo::find_locked(lock_, [which]() -> const nevo::network_profile* { return which->get(); });
}

nevo::locked_network notifier_double::get_network(const GUID& network_id) {
  return nevo::find_locked(lock_, [&]() -> const nevo::network_profile* {
    auto found = networks_.find(network_id);
    return found == networks_.end() ? nullptr : found->second.get();
  });
}

nevo::locked_network notifier_double::get_preferred_network_ipv4() { return view(&preferred_ipv4_); }

nevo::locked_network notifier_double::get_preferred_network_ipv6() { return view(&preferred_ipv6_); }

nevo::locked_network notifier_double::get_preferred_network(USHORT family) {
  if (family == 0) return {};
  return family == AF_INET6 ? get_preferred_network_ipv6() : get_preferred_network_ipv4();
}

nevo::locked_adapter notifier_double::find_adapter_by_guid(const GUID& adapter_id) {
  return nevo::find_locked(lock_, [&]() -> const nevo::adapter* {
    for (const auto& [id, network] : networks_) {
      auto found = network->connections.find(adapter_id);
      if (found != network->connections.end()) return &(*found)->adapter;
    }
    return nullptr;
  });
}

nevo::connectivity_pair notifier_double::get_connectivity(bool force_check) {
  {
    std::lock_guard<std::mutex> hold(record_lock_);
    connectivity_queries_.push_back(force_check);
  }
  std::shared_lock<nevo::rw_recursive_mutex> hold(lock_);
  return connectivity_;
}

void notifier_double::check_setter(const GUID& network_id, const char* failure) {
  {
    std::shared_lock<nevo::rw_recursive_mutex> hold(lock_);
    if (!networks_.count(network_id))
      throw std::out_of_range("get_network failed because network of given ID doesn't exist.");
  }
  std::lock_guard<std::mutex> hold(record_lock_);
  if (setter_failure_ != S_OK) throw tyk::exceptions::error(static_cast<unsigned>(setter_failure_), failure);
}

void notifier_double::set_network_category(const GUID& network_id, int category) {
  {
    std::lock_guard<std::mutex> hold(record_lock_);
    category_calls_.emplace_back(network_id, category);
  }
  check_setter(network_id, "Failed to set network category");
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  networks_[network_id]->category = category;
}

void notifier_double::set_network_name(const GUID& network_id, const std::wstring& name) {
  {
    std::lock_guard<std::mutex> hold(record_lock_);
    name_calls_.emplace_back(network_id, name);
  }
  check_setter(network_id, "Failed to set network name");
  std::lock_guard<nevo::rw_recursive_mutex> hold(lock_);
  networks_[network_id]->network_friendly_name = name;
}

std::string notifier_double::get_geo(const GUID& network_id) {
  std::function<std::string(const GUID&)> answer;
  {
    std::lock_guard<std::mutex> hold(record_lock_);
    answer = geo_;
  }
  if (!answer) throw tyk::exceptions::nevo::network_is_offline();
  return answer(network_id);
}

}  // namespace nevo_testing
