// The network-environment engine in the real service: started from the service's run
// step by the plug-in "NEVO", heard by the user interface (kqctl in session 1), driven by
// the machine's Network List Manager (kqmachine nlm) or the host's own network (quick
// changes included), refusing network changes to callers that are not elevated, and
// released within its bound by a stop that comes while its start is held.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/network.h"
#include "kq/machine/nlm.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/network_namespace.h"
#include "service_log.h"
#include "ui_client.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

namespace {

using kq::testing::eventually;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr wchar_t kEngineLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\nevo.log";
constexpr char kHome[] = "{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";  // the default machine's "home"
// The engine's store, in the 32-bit view, and the key that holds it.
constexpr wchar_t kStorageRoot[] = L"SOFTWARE\\Zentu Software\\Nevo\\Storage";
constexpr wchar_t kEngineKey[] = L"SOFTWARE\\Zentu Software\\Nevo";
// A step of the Network List Manager that the notifier reaches in its start only.
constexpr char kStartStep[] = "INetworkListManager.GetNetworks";

class NevoE2eTest : public kq::testing::MachineTest {
 protected:
  void TearDown() override {
    kq::machine::nlm::set_fault(kStartStep, 0, 0);
    auto service = kq::machine::query_service(L"KilnquestSvc");
    if (service && service->state != kq::machine::kServiceStopped) run_tool("kqmachine service stop KilnquestSvc");
    MachineTest::TearDown();
  }

  // Until the service says it has started (its run is over; the engine's start goes on by itself).
  void start_service() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
    ASSERT_TRUE(kq_service_testing::service_initialized()) << log_text(kLog);
  }
  // kqctl's exit code and reply; `session` 0: without --session (LocalSystem, elevated).
  int call(int session, const std::string& request, const std::string& params, Json::Value* reply = nullptr) {
    std::string output;
    const int code = run_tool("kqctl " + (session ? "--session " + std::to_string(session) + " " : std::string()) +
                                  "call " + request + " " + kq_service_testing::quoted(params),
                              &output);
    if (reply) *reply = kq_service_testing::last_json_line(output);
    return code;
  }
  std::string log_text(const wchar_t* path) const { return kq_service_testing::file_text(host(path)); }
  size_t logged(const wchar_t* path, const std::string& text) const {
    return kq_service_testing::occurrences(log_text(path), text);
  }
  void wait_for_engine() {
    ASSERT_TRUE(eventually([&] { return logged(kEngineLog, "nevo_event_routing_server.start.success") == 1; }))
        << log_text(kEngineLog);
  }
  // kqctl's exit code for a value set of the application on the home network; the error's
  // code in `code` (0 without one).
  int set_value(const std::string& app_id, uint32_t* code = nullptr) {
    Json::Value arguments;
    arguments["app_id"] = app_id;
    arguments["network_id"] = kHome;
    arguments["key"] = "k";
    arguments["value"]["slash"] = 1;
    Json::Value reply;
    const int exit_code = call(1, "app.nevo.storage.app.value.set", tyk::json::to_compact_string(arguments), &reply);
    if (code) *code = reply["error"].isObject() ? reply["error"]["code"].asUInt() : 0;
    return exit_code;
  }
  static std::vector<std::wstring> subkeys(const wchar_t* path) {
    std::vector<std::wstring> names;
    tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, path, names, KEY_WOW64_32KEY);
    return names;
  }
  static void stage_key(const std::wstring& app_id) {
    const std::wstring key = std::wstring(kStorageRoot) + L"\\" + app_id;
    ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, key.c_str(), L"x", L"1", REG_SZ, KEY_WOW64_32KEY));
  }
  // The next event of that name the listening kqctl printed within the bound (each line
  // waited for counts against it); null when none came.
  static Json::Value await_event(kq::testing::HostProcess& ui, const std::string& name,
                                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      Json::Value event = kq_service_testing::next_json_line(ui, static_cast<int>(std::max<long long>(left, 1)));
      if (event["event"] == name) return event;
    }
    return Json::Value();
  }
  uint32_t home_category() {
    return kq::machine::nlm::find(kq::machine::db(), L"{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}")->category;
  }
};

TEST_F(NevoE2eTest, TheServiceStartsTheEngineWhichTheUserInterfaceHears) {
  auto ui = kq_service_testing::listen(1, "app.nevo.*");
  ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  start_service();
  Json::Value event = await_event(*ui, "app.nevo.initialized");
  ASSERT_FALSE(event.isNull()) << log_text(kEngineLog);
  EXPECT_TRUE(event["data"].isNull());
  EXPECT_EQ(logged(kLog, "NEVOServer::Start - Starting NEVOServer"), 1u);
  EXPECT_EQ(logged(kLog, "NEVOServer::Start - NEVOServer successfully started"), 1u);
  EXPECT_TRUE(eventually([&] { return logged(kEngineLog, "nevo_event_routing_server.start.success") == 1; }))
      << log_text(kEngineLog);
  // A network renamed in Windows' settings.
  std::string output;
  ASSERT_EQ(run_tool(std::string("kqmachine nlm rename ") + kHome + " Renamed", &output), 0) << output;
  ASSERT_FALSE(await_event(*ui, "app.nevo.network.changed").isNull());
  // Every request is answered.
  Json::Value reply;
  EXPECT_EQ(call(1, "app.nevo.get_status", "null", &reply), 0) << reply.toStyledString();
  EXPECT_NE(reply.toStyledString().find("Renamed"), std::string::npos) << reply.toStyledString();
  EXPECT_EQ(call(1, "app.nevo.helper_api.get_network_connections_types", std::string("\"") + kHome + "\"", &reply), 0)
      << reply.toStyledString();
  EXPECT_TRUE(reply["result"].isArray()) << reply.toStyledString();
  // No such value: an error reply.
  EXPECT_EQ(call(1, "app.nevo.storage.common.value.get.x", "null", &reply), 1) << reply.toStyledString();
  ui.reset();
  // The initialized event came once.
  EXPECT_EQ(logged(kEngineLog, "nevo_event_routing_server.start.success"), 1u);
}

// netprofm away, a network added meanwhile (no sink heard it), netprofm back: the engine
// reads the list once its sinks are advised again and reports the network.
TEST_F(NevoE2eTest, ANetworkAddedWhileNetprofmIsAwayIsReportedWhenItComesBack) {
  constexpr char kLost[] = "{00000000-0000-0000-0000-00000000105E}";
  auto ui = kq_service_testing::listen(1, "app.nevo.*");
  ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  start_service();
  wait_for_engine();
  // Stopped for good: the engine's monitor cannot start it again until it is enabled.
  kq::machine::ServiceConfigChange disabled;
  disabled.start_type = SERVICE_DISABLED;
  kq::machine::change_service_config(L"netprofm", disabled);
  std::string output;
  ASSERT_EQ(run_tool("kqmachine service stop netprofm", &output), 0) << output;
  ASSERT_EQ(run_tool(std::string("kqmachine nlm put '{\"id\":\"") + kLost +
                         "\",\"name\":\"Lost while netprofm restarts\",\"class\":2}'",
                     &output),
            0)
      << output;
  kq::machine::ServiceConfigChange enabled;
  enabled.start_type = SERVICE_DEMAND_START;
  kq::machine::change_service_config(L"netprofm", enabled);
  // The engine's monitor, which wants it running, may start it first.
  if (run_tool("kqmachine service start netprofm", &output) != 0) {
    ASSERT_NE(output.find("(1056)"), std::string::npos) << output;
  }
  const Json::Value event = await_event(*ui, "app.nevo.network.added", std::chrono::seconds(10));
  ASSERT_FALSE(event.isNull()) << log_text(kEngineLog);
  EXPECT_NE(event.toStyledString().find("Lost while netprofm restarts"), std::string::npos) << event.toStyledString();
  Json::Value reply;
  EXPECT_EQ(call(1, "app.nevo.network.get", std::string("\"") + kLost + "\"", &reply), 0) << reply.toStyledString();
  EXPECT_NE(reply.toStyledString().find("Lost while netprofm restarts"), std::string::npos) << reply.toStyledString();
}

// The service on the host's own network (as scripts/run.sh --host-network runs it), in a
// network namespace the test makes: the engine shows the host's adapter, and follows a
// change of its addresses.
TEST_F(NevoE2eTest, OnTheHostsOwnNetworkTheEngineShowsTheHostsAdapters) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string output;
  if (kq::testing::run_ip("link add kqa type veth peer name kqb", &output) != 0)
    GTEST_SKIP() << "no veth pair can be made here: " << output;
  for (const char* command :
       {"link set kqa addrgenmode none", "link set kqb addrgenmode none", "link set kqa up", "link set kqb up",
        "addr add 10.7.0.2/24 dev kqa", "neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent",
        "route add default via 10.7.0.1 dev kqa"})
    ASSERT_TRUE(kq::testing::ip(command));
  ASSERT_EQ(run_tool("kqmachine net source host", &output), 0) << output;
  start_service();
  wait_for_engine();
  Json::Value reply;
  EXPECT_EQ(call(1, "app.nevo.get_status", "null", &reply), 0) << reply.toStyledString();
  const std::string status = reply.toStyledString();
  for (const char* shown : {"\"friendly_name\" : \"kqa\"", "\"10.7.0.2\"", "\"02-00-00-00-00-01\"",
                            "\"network_friendly_name\" : \"Network\""})
    EXPECT_NE(status.find(shown), std::string::npos) << shown << " in " << status;
  ASSERT_TRUE(kq::testing::ip("addr add 10.7.0.3/24 dev kqa"));
  EXPECT_TRUE(eventually([&] {
    call(1, "app.nevo.get_status", "null", &reply);
    return reply.toStyledString().find("\"10.7.0.3\"") != std::string::npos;
  }))
      << reply.toStyledString();
}

// Quick changes of the host's own network, in a network namespace the test makes: 30
// links with an address each in one burst, then every second address removed. The
// engine's networks, with their adapters and addresses, become exactly the machine's
// within 10 s of the last change.
TEST_F(NevoE2eTest, AfterQuickChangesOfTheHostsNetworkTheEngineShowsWhatTheMachineHas) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string output;
  if (kq::testing::run_ip("link add kqa type veth peer name kqb", &output) != 0)
    GTEST_SKIP() << "no veth pair can be made here: " << output;
  ASSERT_TRUE(kq::testing::ip("link del kqa"));
  ASSERT_EQ(run_tool("kqmachine net source host", &output), 0) << output;
  start_service();
  wait_for_engine();
  std::string links, removals;
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i), link = "kq" + n, peer = "kp" + n, address = "10.9." + n + ".2/24";
    links += "link add " + link + " type veth peer name " + peer + "\nlink set " + link + " addrgenmode none\nlink set " +
             peer + " addrgenmode none\nlink set " + link + " up\nlink set " + peer + " up\naddr add " + address +
             " dev " + link + "\n";
    if (i % 2 == 0) removals += "addr del " + address + " dev " + link + "\n";
  }
  for (const std::string* batch : {&links, &removals}) {
    const std::string file = root() + "/ip-batch";
    std::ofstream(file) << *batch;
    ASSERT_TRUE(kq::testing::ip("-batch " + file));
  }
  // Network id -> "<link> <IPv4 addresses>" of each connection, sorted.
  using Networks = std::map<std::string, std::vector<std::string>>;
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  auto machine_networks = [&] {
    namespace net = kq::machine::network;
    const net::View adapters = net::view(kq::machine::db());  // the host read again
    const Json::Value networks = kq::machine::nlm::document(kq::machine::db());
    Networks out;
    for (const auto& n : networks["networks"]) {
      std::vector<std::string>& connections = out[upper(n["id"].asString())];
      for (const auto& k : n["connections"])
        for (const auto& a : adapters.adapters) {
          if (upper(kq::text::to_utf8(a.guid)) != upper(k["adapter"].asString())) continue;
          std::string line = kq::text::to_utf8(a.friendly_name);
          for (const auto& x : a.addresses)
            if (x.family == net::kFamilyV4) line += " " + x.text();
          connections.push_back(line);
        }
      std::sort(connections.begin(), connections.end());
    }
    return out;
  };
  auto engine_networks = [&](Json::Value& reply) {
    Networks out;
    call(1, "app.nevo.get_status", "0", &reply);
    for (const auto& n : reply["result"]) {
      std::vector<std::string>& connections = out[upper(n["network_id"].asString())];
      for (const auto& k : n["connections"]) {
        std::string line = k["adapter"]["friendly_name"].asString();
        for (const auto& x : k["adapter"]["ipv4"]["addresses"]) line += " " + x["address"].asString();
        connections.push_back(line);
      }
      std::sort(connections.begin(), connections.end());
    }
    return out;
  };
  // Each round asks the host and the engine (a kqctl run): the bound is real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Networks machine, engine;
  Json::Value reply;
  bool same = false;
  for (;;) {
    machine = machine_networks();
    engine = engine_networks(reply);
    same = machine.size() == 15 && engine == machine;
    if (same || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(same) << "machine " << ::testing::PrintToString(machine) << "\nengine "
                    << ::testing::PrintToString(engine) << "\n"
                    << reply.toStyledString() << "\nnetworks list "
                    << kq::machine::nlm::document(kq::machine::db()).toStyledString();
}

// One link renamed again and again on the host's own network (down, a new name, up, as
// Linux allows it): each time the engine's adapter takes the new name within 10 s and
// keeps the GUID it had, as a rename on Windows changes the friendly name alone. A name
// alone is no change the engine acts on: it takes the new one as the link comes up again,
// so each round waits until the engine has seen the link down (a notification it read
// only after the link was up again would find nothing it compares changed).
TEST_F(NevoE2eTest, ARenamedHostLinkKeepsItsGuidAndTheEngineShowsItsNewName) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string output;
  if (kq::testing::run_ip("link add kqa type veth peer name kqb", &output) != 0)
    GTEST_SKIP() << "no veth pair can be made here: " << output;
  for (const char* command : {"link set kqa addrgenmode none", "link set kqb addrgenmode none", "link set kqa up",
                              "link set kqb up", "addr add 10.7.0.2/24 dev kqa"})
    ASSERT_TRUE(kq::testing::ip(command));
  ASSERT_EQ(run_tool("kqmachine net source host", &output), 0) << output;
  start_service();
  wait_for_engine();
  // The GUID of the engine's connected adapter of that name; empty while it has none.
  auto engine_guid = [&](const std::string& name, Json::Value& reply) {
    call(1, "app.nevo.get_status", "0", &reply);
    for (const auto& n : reply["result"])
      for (const auto& k : n["connections"])
        if (k["adapter"]["friendly_name"].asString() == name && k["adapter"]["is_connected"].asBool())
          return k["adapter"]["adapter_name"].asString();
    return std::string();
  };
  Json::Value reply;
  std::string guid;
  ASSERT_TRUE(eventually([&] { return !(guid = engine_guid("kqa", reply)).empty(); })) << reply.toStyledString();
  std::string name = "kqa";
  for (int i = 1; i <= 15; ++i) {
    const std::string next = "kqr" + std::to_string(i);
    SCOPED_TRACE(name + " renamed " + next);
    ASSERT_TRUE(kq::testing::ip("link set " + name + " down"));
    ASSERT_TRUE(eventually([&] { return engine_guid(name, reply).empty(); })) << reply.toStyledString();
    for (const std::string& command : {"link set " + name + " name " + next, "link set " + next + " up"})
      ASSERT_TRUE(kq::testing::ip(command));
    name = next;
    // Each round asks the engine (a kqctl run): the bound is real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown;
    while ((shown = engine_guid(name, reply)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(shown, guid) << reply.toStyledString() << "\nmachine " << kq::machine::network::document(kq::machine::db())
                           << "\nnetworks list " << kq::machine::nlm::document(kq::machine::db());
  }
}

TEST_F(NevoE2eTest, OnlyAnElevatedCallerChangesANetworksCategory) {
  start_service();
  wait_for_engine();
  const uint32_t before = home_category();
  const uint32_t wanted = before == 1 ? 0 : 1;
  const std::string arguments =
      std::string(R"({"network_id": ")") + kHome + R"(", "category": )" + std::to_string(wanted) + "}";
  // The session's user is an administrator, but its token is the limited one.
  Json::Value reply;
  EXPECT_EQ(call(1, "app.nevo.network.set_category", arguments, &reply), 1) << reply.toStyledString();
  EXPECT_EQ(reply["error"]["code"], 1235) << reply.toStyledString();
  EXPECT_EQ(reply["error"]["description"], "Changing a network's category or name requires an administrator.");
  EXPECT_EQ(call(1, "app.nevo.network.set_name", std::string(R"({"network_id": ")") + kHome + R"(", "name": "x"})",
                 &reply),
            1)
      << reply.toStyledString();
  EXPECT_EQ(reply["error"]["code"], 1235) << reply.toStyledString();
  EXPECT_EQ(home_category(), before);
  // LocalSystem's kqctl.
  EXPECT_EQ(call(0, "app.nevo.network.set_category", arguments, &reply), 0) << reply.toStyledString();
  EXPECT_TRUE(reply["error"].isNull()) << reply.toStyledString();
  EXPECT_EQ(home_category(), wanted);
}

TEST_F(NevoE2eTest, AStopDuringAHeldEngineStartEndsWithinTheBound) {
  kq::machine::nlm::set_fault(kStartStep, 0, -1, true);
  start_service();
  ASSERT_TRUE(eventually([] { return kq::machine::nlm::held(kStartStep); }));
  const auto before = std::chrono::steady_clock::now();
  std::string output;
  ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(kq::machine::query_service(L"KilnquestSvc")->state, kq::machine::kServiceStopped);
  EXPECT_EQ(logged(kEngineLog, "nevo_event_routing_server.stop.warn start still running after [seconds:10]"), 1u)
      << log_text(kEngineLog);
  EXPECT_EQ(logged(kEngineLog, "nevo_event_routing_server.start.success"), 0u);
  // Nothing answers any more.
  EXPECT_EQ(call(1, "app.nevo.get_status", "null"), 3);
}

TEST_F(NevoE2eTest, AfterAnOrdinaryStopNoEngineRequestIsAnswered) {
  start_service();
  wait_for_engine();
  EXPECT_EQ(call(1, "app.nevo.global.get_connectivity", "null"), 0);
  std::string output;
  ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  EXPECT_EQ(logged(kEngineLog, "nevo_event_routing_server.stop.warn"), 0u);
  EXPECT_EQ(call(1, "app.nevo.global.get_connectivity", "null"), 3);
}

// Application ids from a peer: "/" is a plain character of one key's name, control
// characters and names past 255 characters are refused, and the cap counts applications,
// not the engine's own "Common" and "Nevo", also when peers ask for new applications at
// the same moment.
TEST_F(NevoE2eTest, StorageIdsNameOneKeyBelowTheRootAndRequestsMakeAtMost64Applications) {
  auto ui = kq_service_testing::listen(1, "app.nevo.storage.changed.*");
  ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  start_service();
  wait_for_engine();

  EXPECT_EQ(set_value("/x"), 0);
  const std::vector<std::wstring> apps = subkeys(kStorageRoot);
  EXPECT_NE(std::find(apps.begin(), apps.end(), L"/x"), apps.end());
  EXPECT_EQ(subkeys(kEngineKey), std::vector<std::wstring>{L"Storage"}) << "nothing beside the root";
  EXPECT_FALSE(await_event(*ui, "app.nevo.storage.changed./x").isNull());

  for (const std::string& refused : {std::string("a\x01"), std::string(256, 'a')}) {
    uint32_t code = 0;
    EXPECT_EQ(set_value(refused, &code), 1) << refused.size();
    EXPECT_EQ(code, 87u) << refused.size();
  }

  // One application short of the cap.
  stage_key(L"Common");
  stage_key(L"Nevo");
  size_t applications = subkeys(kStorageRoot).size() - 2;  // "/x" and any the engine made itself
  for (int i = 0; applications < 63; ++i, ++applications) stage_key(L"staged" + std::to_wstring(i));
  // Peers asking together for new applications: one gets the last one, the others 1450.
  constexpr int kPeers = 12;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> admitted{0}, refused{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i)
      peers.emplace_back([&, i] {
        uint32_t code = 0;
        const int exit_code = set_value("new" + std::to_string(round) + "_" + std::to_string(i), &code);
        if (exit_code == 0) ++admitted;
        if (exit_code == 1 && code == 1450) ++refused;
      });
    for (std::thread& peer : peers) peer.join();
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(refused, kPeers - 1);
    const std::vector<std::wstring> now = subkeys(kStorageRoot);
    EXPECT_EQ(now.size(), 66u);
    for (const std::wstring& app : now)
      if (app.rfind(L"new", 0) == 0)
        tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, (std::wstring(kStorageRoot) + L"\\" + app).c_str(),
                                       KEY_WOW64_32KEY);
  }
  EXPECT_EQ(set_value("app64"), 0) << "the 64th application";
  uint32_t code = 0;
  EXPECT_EQ(set_value("app65", &code), 1);
  EXPECT_EQ(code, 1450u);
  EXPECT_EQ(subkeys(kStorageRoot).size(), 66u);
  // Not the ordinary stop: it waits seconds for the engine's connectivity check.
  kq::testing::end_running_services();
}

}  // namespace
