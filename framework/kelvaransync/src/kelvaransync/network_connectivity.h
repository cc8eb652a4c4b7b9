// Whether the machine has internet connectivity, as the network-environment engine last
// published it: asked once on creation and again whenever the engine says it has
// initialised, and followed through its change events. One gate is shared by every syncer
// of the process. The levels are written on event-routing threads and read anywhere.
#pragma once
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tasklib/registrations.h"

namespace tyk::kelvaransync {

class NetworkConnectivity {
 public:
  // The engine's level of internet connectivity.
  static constexpr int32_t kInternet = 500;

  // Both levels start at 500, so the syncers run until the engine says otherwise.
  NetworkConnectivity();
  ~NetworkConnectivity();
  NetworkConnectivity(const NetworkConnectivity&) = delete;
  NetworkConnectivity& operator=(const NetworkConnectivity&) = delete;

  int32_t ipv4() const { return ipv4_.load(); }
  int32_t ipv6() const { return ipv6_.load(); }
  // The larger of the two levels.
  int32_t level() const;
  bool HasInternet() const { return level() == kInternet; }

 private:
  // Asks the engine; the levels stay as they were when it cannot answer. Throws what the
  // request throws.
  void Query();
  void OnEvent(const std::string& name, const Json::Value& data);
  void SetLevels(const Json::Value& levels);
  void LogLevel() const;

  std::atomic<int32_t> ipv4_{kInternet};
  std::atomic<int32_t> ipv6_{kInternet};
  tyk::tasklib::registrations registrations_;
};

}  // namespace tyk::kelvaransync
