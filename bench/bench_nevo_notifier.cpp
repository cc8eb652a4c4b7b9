// One route-change pass of the network-environment notifier on a machine with 20
// adapters, 40 routes and 200 networks (the route's connection carries 10 networks), next
// to its floor: building the whole first state (every profile, with its routes and
// connectivity) on the same machine.
#include <benchmark/benchmark.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"

namespace {

// With kNetworksPerAdapter this gives 20 × 10 = 200 networks, the count the floor checks for, and
// two default routes per adapter, so 40 routes.
constexpr int kAdapters = 20;
constexpr int kNetworksPerAdapter = 10;
constexpr ULONG64 kFirst = (6ull << 48) | (100ull << 24);

// Adapter i gets kFirst plus i shifted left 24 bits; adapter 5 gets kFirst + (5 << 24).
ULONG64 luid(int i) { return kFirst + (static_cast<ULONG64>(i) << 24); }

// Adapter i's GUID carries i + 1 zero-padded in its last group; adapter 5 gives
// "{00000000-0000-0000-0000-000000000006}".
std::string adapter_guid(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "{00000000-0000-0000-0000-%012d}", i + 1);
  return text;
}

// Each adapter is up, with address 10.i.0.2/24 and gateway 10.i.0.1. It has an IPv4 and an IPv6
// default route with metric 10 + i, one reachable neighbour at the gateway, and ten listed
// networks whose one connection sits on that adapter.
Json::Value image() {
  Json::Value o(Json::objectValue);
  Json::Value& libraries = o["libraries"];
  libraries[0]["folder"] = "C:\\Windows\\System32";
  for (const char* name : {"tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"}) libraries[0]["names"].append(name);
  Json::Value& network = o["network"];
  for (int i = 0; i < kAdapters; ++i) {
    const std::string net = "10." + std::to_string(i) + ".0.";
    Json::Value a(Json::objectValue);
    a["luid"] = Json::UInt64(luid(i));
    a["index"] = 100 + i;
    a["guid"] = adapter_guid(i);
    a["type"] = 6;
    a["up"] = true;
    a["mac"] = "00-11-22-33-44-" + std::to_string(10 + i);
    a["addresses"].append(net + "2/24");
    a["gateways"].append(net + "1");
    network["adapters"].append(a);
    Json::Value route(Json::objectValue);
    route["adapter"] = Json::UInt64(luid(i));
    route["destination"] = "0.0.0.0/0";
    route["next_hop"] = net + "1";
    route["metric"] = 10 + i;
    network["routes"].append(route);
    // The same route object is reused, so the IPv6 route keeps the adapter and metric of the IPv4
    // route; only the destination and next hop change.
    route["destination"] = "::/0";
    route["next_hop"] = "::";
    network["routes"].append(route);
    Json::Value neighbour(Json::objectValue);
    neighbour["adapter"] = Json::UInt64(luid(i));
    neighbour["address"] = net + "1";
    neighbour["mac"] = "02-00-00-00-00-" + std::to_string(10 + i);
    neighbour["state"] = "reachable";
    network["neighbours"].append(neighbour);
    for (int n = 0; n < kNetworksPerAdapter; ++n) {
      char id[40];
      // Network numbers run i * 10 + n + 1, from 1 to 200. Adapter 5 carries networks 51 to 60,
      // and the first of them is the id BM_RouteChangePass looks up afterwards.
      std::snprintf(id, sizeof id, "{%08d-0000-0000-0000-000000000001}", i * kNetworksPerAdapter + n + 1);
      Json::Value entry(Json::objectValue);
      entry["id"] = id;
      entry["name"] = "Network " + std::to_string(i * kNetworksPerAdapter + n + 1);
      entry["class"] = 2;
      Json::Value connection(Json::objectValue);
      std::snprintf(id, sizeof id, "{%08d-0000-0000-0000-000000000002}", i * kNetworksPerAdapter + n + 1);
      connection["id"] = id;
      connection["adapter"] = adapter_guid(i);
      connection["connectivity"] = 64;
      entry["connections"].append(connection);
      o["nlm"]["networks"].append(entry);
    }
  }
  return o;
}

kq::testing::TempMachine& machine() {
  // Built on first use and shared by both benchmarks, so the machine image is installed once.
  static kq::testing::TempMachine m(image());
  return m;
}

// A checker that answers "local network" at once and never probes: the passes, not the
// probes, are measured.
struct QuietChecker : tyk::nevo::internet_connectivity_checker_intf {
  // The registration goes through a real change notifier, but nothing here ever fires it.
  tyk::nevo::connectivity_change_notifier notifier{tyk::log::empty_logger(), {}};
  tyk::nevo::checker_mutex lock;
  tyk::nevo::connectivity_change_registration register_handler(tyk::nevo::internet_connectivity_change_handler* h) override {
    return notifier.register_handler(h);
  }
  // Returns a lock taken on the checker's own mutex; the caller decides when to release it.
  tyk::nevo::checker_lock start() override { return tyk::nevo::checker_lock(lock); }
  tyk::nevo::connectivity_e check_connectivity(tyk::nevo::async_check_t, const GUID&, const ip::addr&,
                                               tyk::nevo::connectivity_e initial) override {
    // The asynchronous check hands back the value it was given, so nothing is queued.
    return initial;
  }
  tyk::nevo::connectivity_e check_connectivity(tyk::nevo::sync_check_t, const GUID&, const ip::addr&, int) override {
    return tyk::nevo::LOCAL_NETWORK;
  }
  tyk::nevo::connectivity_e check_connectivity(const GUID&, const ip::addr&) override { return tyk::nevo::LOCAL_NETWORK; }
  void stop_checking_connectivity_for_ip(const ip::addr&) override {}
  void check_all() override {}
  void disable() override {}
};

// A started notifier on the machine, with the machine's networks as it listed them.
struct Notifier : tyk::nevo::adapter_network_event_notifier {
  // The notifier asks for its checker here, so it uses QuietChecker instead of a probing one.
  std::unique_ptr<tyk::nevo::internet_connectivity_checker_intf> make_connectivity_checker() override {
    return std::make_unique<QuietChecker>();
  }
  // Order matters. The notifier is initialized and started, and its start lock is released at
  // once. Only then is the network list read, so networks holds the machine's 200 entries for the
  // floor.
  Notifier() : adapter_network_event_notifier(tyk::log::empty_logger(), {}) {
    initialize();
    start().unlock();
    auto manager = tyk::nevo::network_list_manager::factory().create(tyk::log::empty_logger(), {});
    networks = manager->list_networks(tyk::nevo::no_throw, false);
  }
  using adapter_network_event_notifier::build_initial_state;
  std::vector<TykWinNLMNetwork> networks;
};

// The default route of an adapter that does not carry the best route, with a new metric,
// as the route manager reports it: each of its 10 networks weighs it against its own.
void BM_RouteChangePass(benchmark::State& state) {
  machine();
  Notifier notifier;
  tyk::nevo::route_record previous;
  previous.luid = luid(5);
  const std::string guid_text = adapter_guid(5);
  CLSIDFromString(std::wstring(guid_text.begin(), guid_text.end()).c_str(), &previous.interface_guid);
  previous.next_hop.family = AF_INET;
  previous.next_hop.bytes[0] = 10;
  previous.next_hop.bytes[1] = 5;
  previous.next_hop.bytes[3] = 1;
  previous.metric = 15;
  tyk::nevo::route_record current = previous;
  int round = 0;
  for (auto _ : state) {
    // ++round % 2 gives 1, 0, 1, …, so the metric alternates 16, 15, 16, … and every pass reports
    // a real change.
    current.metric = 15 + (++round % 2);
    notifier.on_route_record_changed(previous, current);
    // The next pass reports this iteration's record as its previous state.
    previous = current;
  }
  GUID id{};
  CLSIDFromString(L"{00000051-0000-0000-0000-000000000001}", &id);
  // Network 51 is the first network on adapter 5. If it has no preferred IPv4 route connection
  // after the passes, the run is marked as failed.
  tyk::nevo::locked_network network = notifier.get_network(id);
  if (!network || !network->preferred_route_ipv4.connection) state.SkipWithError("the route reached no network");
}
BENCHMARK(BM_RouteChangePass);

// Floor: the first state of the same machine, built again.
void BM_RouteChangePass_Floor(benchmark::State& state) {
  machine();
  Notifier notifier;
  if (notifier.networks.size() != kAdapters * kNetworksPerAdapter) state.SkipWithError("networks not listed");
  // Each iteration rebuilds the whole state from the same listed networks.
  for (auto _ : state) notifier.build_initial_state(notifier.networks);
}
BENCHMARK(BM_RouteChangePass_Floor);

}  // namespace

BENCHMARK_MAIN();
