// Whether the machine has internet connectivity, for the network-time module: the levels
// the network-environment engine last published, asked once on creation and again when
// the engine says it has initialised, and followed through its change events; each change
// that an event brings is handed to onChange. Levels are written on event-routing threads
// and read anywhere.
#pragma once
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tasklib/registrations.h"

namespace tyk::ntp_time {

class NetworkConnectivity {
 public:
  // The engine's level of internet connectivity.
  static constexpr uint32_t kInternet = 500;

  // Both levels start at 500; the engine's answer replaces them. `onChange` is called on
  // an event-routing thread with the larger level after each event that brings levels.
  explicit NetworkConnectivity(std::function<void(uint32_t)> onChange);
  // Unregisters the handlers (waiting for one that runs).
  ~NetworkConnectivity();
  NetworkConnectivity(const NetworkConnectivity&) = delete;
  NetworkConnectivity& operator=(const NetworkConnectivity&) = delete;

  uint32_t ipv4() const { return connectivityIpv4_.load(); }
  uint32_t ipv6() const { return connectivityIpv6_.load(); }
  // The larger of the two levels.
  uint32_t level() const;

 private:
  // Asks the engine; true when it answered an object, whose levels are then taken.
  bool Query();
  void OnInitialized();
  void OnChanged(const Json::Value& data);
  void SetLevels(const Json::Value& levels);
  void Notify();

  std::atomic<uint32_t> connectivityIpv4_{kInternet};
  std::atomic<uint32_t> connectivityIpv6_{kInternet};
  tyk::tasklib::registrations registrations_;
  const std::function<void(uint32_t)> onChange_;
};

}  // namespace tyk::ntp_time
