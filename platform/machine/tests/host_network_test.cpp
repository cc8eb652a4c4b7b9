// The machine's network taken from the host's own (kqmachine net source host), in a
// network namespace the test makes: what the IP Helper reads, the refusal to change it,
// the Network List Manager's networks derived from the adapters and followed through
// the host's change messages alone, a change that comes while the database is held,
// LUIDs of links whatever their index, and the simulated network coming back as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/db.h"
#include "kq/machine/host_network_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/nlm.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/network_namespace.h"

namespace {

namespace network = kq::machine::network;
namespace nlm = kq::machine::nlm;
using kq::machine::db;
using kq::testing::eventually;

class HostNetworkTest : public kq::testing::MachineTest {
 protected:
  // A veth pair kqa/kqb, both up, without IPv6 link-local addresses; false where the
  // host cannot make one (the caller skips).
  bool make_links(std::string* why) {
    if (kq::testing::run_ip("link add kqa type veth peer name kqb", why) != 0) return false;
    for (const char* command : {"link set kqa addrgenmode none", "link set kqb addrgenmode none", "link set kqa up",
                                "link set kqb up"})
      EXPECT_TRUE(kq::testing::ip(command));
    return true;
  }
  int kqmachine(const std::string& arguments, std::string* output = nullptr) {
    return run_tool("kqmachine " + arguments, output);
  }
  // Link name of each adapter GUID, as the IP Helper has them now.
  std::map<std::string, std::string> link_names() {
    std::map<std::string, std::string> out;
    for (const auto& a : network::view(db()).adapters)
      out[kq::text::to_utf8(a.guid)] = kq::text::to_utf8(a.friendly_name);
    return out;
  }
  // "<name> (<class>): <link>..." of each network as last written (not read again),
  // sorted.
  std::vector<std::string> networks(const std::map<std::string, std::string>& links) {
    std::vector<std::string> out;
    const Json::Value doc = nlm::document(db());
    for (const auto& n : doc["networks"]) {
      std::vector<std::string> names;
      for (const auto& k : n["connections"]) {
        auto it = links.find(k["adapter"].asString());
        names.push_back(it == links.end() ? k["adapter"].asString() : it->second);
      }
      std::sort(names.begin(), names.end());
      std::string line = n["name"].asString() + " (" + std::to_string(n["class"].asUInt()) + "):";
      for (const auto& name : names) line += " " + name;
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether the machine's network document has that address on an adapter.
  static bool stored(const std::string& address) {
    const Json::Value doc = network::document(db());
    for (const auto& a : doc["adapters"])
      for (const auto& x : a["addresses"])
        if (x.asString() == address) return true;
    return false;
  }
  std::string network_id(const std::string& name) {
    const Json::Value doc = nlm::document(db());
    for (const auto& n : doc["networks"])
      if (n["name"].asString() == name) return n["id"].asString();
    return {};
  }
};

TEST_F(HostNetworkTest, TheHostIsReadNeverChangedAndTheSimulatedNetworkComesBackAsItWas) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (!make_links(&why)) GTEST_SKIP() << "no veth pair can be made here: " << why;
  ASSERT_TRUE(kq::testing::ip("addr add 10.7.0.2/24 dev kqa"));
  ASSERT_TRUE(kq::testing::ip("neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent"));
  ASSERT_TRUE(kq::testing::ip("route add default via 10.7.0.1 dev kqa metric 7"));
  const Json::Value simulated = network::document(db()), simulated_networks = nlm::document(db());
  std::string output;
  EXPECT_EQ(kqmachine("net source", &output), 0);
  EXPECT_EQ(output, "simulated\n");
  EXPECT_EQ(kqmachine("net source nearby", &output), 1);
  EXPECT_NE(output.find("a network source is \"simulated\" or \"host\""), std::string::npos) << output;
  ASSERT_EQ(kqmachine("net source host", &output), 0) << output;
  EXPECT_EQ(network::source(db()), "host");

  const network::View v = network::view(db());
  ASSERT_EQ(v.adapters.size(), 3u);
  std::map<std::string, const network::Adapter*> by_name;
  for (const auto& a : v.adapters) by_name[kq::text::to_utf8(a.friendly_name)] = &a;
  ASSERT_TRUE(by_name.count("lo") && by_name.count("kqa") && by_name.count("kqb"));
  const network::Adapter& kqa = *by_name["kqa"];
  EXPECT_EQ(by_name["lo"]->type, 24u);
  EXPECT_FALSE(by_name["lo"]->up);  // a new namespace's loopback is down
  EXPECT_EQ(kqa.type, 6u);
  EXPECT_TRUE(kqa.up);
  EXPECT_EQ(kqa.luid, (6ull << 48) | (static_cast<uint64_t>(kqa.index) << 24));
  EXPECT_EQ(kqa.guid.size(), 38u);
  ASSERT_EQ(kqa.addresses.size(), 1u);
  EXPECT_EQ(kqa.addresses[0].text_with_prefix(), "10.7.0.2/24");
  ASSERT_EQ(kqa.gateways.size(), 1u);
  EXPECT_EQ(kqa.gateways[0].text(), "10.7.0.1");
  EXPECT_TRUE(by_name["kqb"]->addresses.empty());
  std::vector<std::string> routes;
  for (const auto& r : v.routes)
    routes.push_back(std::to_string(r.luid == kqa.luid) + " " + r.destination.text_with_prefix() + " " + r.next_hop.text() +
                     " " + std::to_string(r.metric));
  EXPECT_EQ(routes, (std::vector<std::string>{"1 0.0.0.0/0 10.7.0.1 7", "1 10.7.0.0/24 0.0.0.0 0"}));
  ASSERT_EQ(v.neighbours.size(), 1u);
  EXPECT_EQ(v.neighbours[0].address.text(), "10.7.0.1");
  EXPECT_EQ(v.neighbours[0].mac, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
  // The networks list follows: one network behind the gateway, identified by its MAC,
  // connected locally (no IPv6 address: no traffic there).
  EXPECT_EQ(networks(link_names()), (std::vector<std::string>{"Network (2): kqa"}));
  const Json::Value home = nlm::document(db())["networks"][0];
  EXPECT_EQ(home["gateway_mac"].asString(), "02-00-00-00-00-01");
  EXPECT_EQ(home["connections"][0]["connectivity"].asUInt(), 0x20u | 0x2u);

  // Nothing of the host is changed through the machine.
  const Json::Value host = network::document(db());
  const std::string luid = std::to_string(kqa.luid);
  for (const std::string& change :
       {"adapter put '{\"luid\": " + luid + ", \"up\": false}'", "adapter remove " + luid,
        "route remove '{\"adapter\": " + luid + ", \"destination\": \"0.0.0.0/0\", \"next_hop\": \"10.7.0.1\"}'",
        "neighbour put '{\"adapter\": " + luid + ", \"address\": \"10.7.0.1\", \"mac\": \"02-00-00-00-00-02\"}'"}) {
    EXPECT_EQ(kqmachine("net " + change, &output), 1) << change;
    EXPECT_NE(output.find("is never changed"), std::string::npos) << output;
  }
  EXPECT_EQ(network::document(db()), host);
  std::string routes_now;
  kq::testing::run_ip("route show dev kqa", &routes_now);
  EXPECT_NE(routes_now.find("default via 10.7.0.1"), std::string::npos) << routes_now;

  ASSERT_EQ(kqmachine("net source simulated", &output), 0) << output;
  EXPECT_EQ(network::document(db()), simulated);
  EXPECT_EQ(nlm::document(db()), simulated_networks);
}

// Each step changes the host; the machine follows through the host's messages alone (the
// document is never read again by the test), and the networks list with it.
TEST_F(HostNetworkTest, TheNetworkListFollowsTheAdaptersAsWindowsDerivesIt) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (!make_links(&why)) GTEST_SKIP() << "no veth pair can be made here: " << why;
  ASSERT_EQ(kqmachine("net source host"), 0);
  const auto links = link_names();
  network::HostNetworkWatch watch;
  ASSERT_TRUE(eventually([] { return network::HostNetworkWatch::listening(); }));
  struct Step {
    const char* what;
    std::vector<std::string> commands;
    std::vector<std::string> networks;
  };
  const Step steps[] = {
      {"an address without a gateway", {"addr add 10.7.0.2/24 dev kqa"}, {"Unidentified network (3): kqa"}},
      {"a default gateway whose MAC is known",
       {"neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent", "route add default via 10.7.0.1 dev kqa"},
       {"Network (2): kqa"}},
      {"a second adapter behind the same gateway",
       {"addr add 10.7.0.3/24 dev kqb", "neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqb nud permanent",
        "route add default via 10.7.0.1 dev kqb metric 10"},
       {"Network (2): kqa kqb"}},
      {"a gateway whose MAC is not known yet",
       {"route del default via 10.7.0.1 dev kqb metric 10", "route add default via 10.7.0.9 dev kqb metric 10"},
       {"Identifying... (1): kqb", "Network (2): kqa"}},
      {"its MAC answers", {"neigh add 10.7.0.9 lladdr 02:00:00:00:00:09 dev kqb nud permanent"},
       {"Network (2): kqa", "Network 2 (2): kqb"}},
      {"an adapter loses its address", {"addr flush dev kqb"}, {"Network (2): kqa"}},
      {"the link goes down", {"link set kqa down"}, {}},
      {"up again, its static route gone", {"link set kqa up"}, {"Unidentified network (3): kqa"}},
  };
  std::string first_id;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& command : step.commands) ASSERT_TRUE(kq::testing::ip(command));
    EXPECT_TRUE(eventually([&] { return networks(links) == step.networks; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(networks(links));
    if (first_id.empty()) first_id = network_id("Network");
  }
  // Its gateway back (the link's going down took its neighbours and its static route):
  // the network it had.
  ASSERT_TRUE(kq::testing::ip("neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent"));
  ASSERT_TRUE(kq::testing::ip("route add default via 10.7.0.1 dev kqa"));
  ASSERT_TRUE(eventually([&] { return networks(links) == std::vector<std::string>{"Network (2): kqa"}; }));
  EXPECT_EQ(network_id("Network"), first_id);

  // Id, name and category stay with the machine: a rename outlives a switch away and back.
  ASSERT_TRUE(nlm::rename(kq::text::from_utf8(first_id), L"Renamed"));
  ASSERT_TRUE(nlm::set_category(kq::text::from_utf8(first_id), 1));
  ASSERT_EQ(kqmachine("net source simulated"), 0);
  EXPECT_EQ(network_id("Renamed"), "");
  ASSERT_EQ(kqmachine("net source host"), 0);
  EXPECT_EQ(network_id("Renamed"), first_id);
  const auto renamed = nlm::find(db(), kq::text::from_utf8(first_id));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->category, 1u);

  // The gateway's neighbour entry going away keeps the network its adapter reaches
  // through that gateway.
  const std::string kqa_luid = [&] {
    const Json::Value doc = network::document(db());
    for (const auto& a : doc["adapters"])
      if (a["friendly_name"].asString() == "kqa") return a["luid"].asString();
    return std::string();
  }();
  ASSERT_TRUE(kq::testing::ip("neigh del 10.7.0.1 dev kqa"));
  ASSERT_TRUE(eventually([&] {
    const Json::Value doc = network::document(db());
    for (const auto& n : doc["neighbours"])
      if (n["adapter"].asString() == kqa_luid) return false;
    return true;
  }));
  EXPECT_EQ(networks(links), std::vector<std::string>{"Renamed (2): kqa"});
}

// The host changes while another connection holds the machine's database past its busy
// time-out (30 s): the watch's store fails, the process's queries still answer (from the
// document), and the store, tried again, stores and announces the change soon after the
// database is free (the bound: 2 s, for a first retry 50 ms after the failure and SQLite's
// busy waits of at most 100 ms).
TEST_F(HostNetworkTest, AChangeMadeWhileTheDatabaseIsHeldIsStoredOnceItIsFree) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (!make_links(&why)) GTEST_SKIP() << "no veth pair can be made here: " << why;
  ASSERT_EQ(kqmachine("net source host"), 0);
  network::HostNetworkWatch watch;
  ASSERT_TRUE(eventually([] { return network::HostNetworkWatch::current(); }));
  // Shared with the callback, which a failed assertion leaves subscribed.
  auto announced = std::make_shared<std::atomic<bool>>(false);
  const uint64_t feed = kq::machine::ChangeFeed::subscribe([announced](const kq::machine::Change& change) {
    if (change.kind == "net.address" && change.detail.find(" 10.7.0.9/24 ") != std::string::npos) *announced = true;
  });
  auto holder = std::make_unique<kq::machine::Connection>(kq::machine::db_path());
  holder->exec("BEGIN IMMEDIATE");
  holder->exec("UPDATE meta SET value=value");
  ASSERT_TRUE(kq::testing::ip("addr add 10.7.0.9/24 dev kqa"));
  // Until the busy time-out has run out for the store the change asked for.
  const bool failed = eventually([] { return !network::HostNetworkWatch::current(); }, std::chrono::seconds(90));
  // Meanwhile the process's queries answer from the document, without waiting for the
  // database: the change is not there yet.
  bool answered = false, there = true;
  if (failed) {
    try {
      const network::View v = network::view(db());
      answered = true;
      there = false;
      for (const auto& a : v.adapters)
        for (const auto& x : a.addresses) there = there || x.text_with_prefix() == "10.7.0.9/24";
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a query while the database is held: " << e.what();
    }
  }
  holder->exec("ROLLBACK");
  holder.reset();
  ASSERT_TRUE(failed) << "the store never failed";
  EXPECT_TRUE(answered);
  EXPECT_FALSE(there);
  EXPECT_TRUE(eventually([&] { return stored("10.7.0.9/24") && *announced; }, std::chrono::seconds(2)))
      << "stored " << stored("10.7.0.9/24") << ", announced " << *announced;
  // The watch marks itself current once its store has returned, which may be after the
  // commit has been read and announced.
  EXPECT_TRUE(eventually([] { return network::HostNetworkWatch::current(); }));
  kq::machine::ChangeFeed::unsubscribe(feed);
}

// A database that refuses the watch's writes for 10 s (as a full or read-only disk
// would) while the host keeps changing: the store is tried again less and less often (at
// most once a second once it has backed off), the failure and the recovery are a line
// each on standard error, and the change is stored once the writes go through.
TEST_F(HostNetworkTest, AStoreThatKeepsFailingBacksOffAndLogsOnlyItsStartAndEnd) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (!make_links(&why)) GTEST_SKIP() << "no veth pair can be made here: " << why;
  ASSERT_EQ(kqmachine("net source host"), 0);
  network::HostNetworkWatch watch;
  ASSERT_TRUE(eventually([] { return network::HostNetworkWatch::current(); }));
  // Standard error into a file while the writes are refused.
  const std::string log_path = root() + "/watch-stderr";
  std::fflush(stderr);
  const int saved = dup(2);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(log_fd, 0);
  ASSERT_EQ(dup2(log_fd, 2), 2);
  close(log_fd);
  kq::machine::Connection refuser(kq::machine::db_path());
  refuser.exec("CREATE TRIGGER refuse_network BEFORE INSERT ON network BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const uint64_t tries_before = network::HostNetworkWatch::stores_tried();
  const auto refused_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(kq::testing::ip("addr add 10.7.0.9/24 dev kqa"));
  const bool failed = eventually([] { return !network::HostNetworkWatch::current(); });
  // The host goes on changing for the 10 s, every 20 ms (a link that flaps), each change
  // made in this process so that a busy machine still makes hundreds: a store tried at
  // each change rather than at its retry would make many times the tries allowed.
  int changes = 0;
  for (; std::chrono::steady_clock::now() - refused_from < std::chrono::seconds(10); ++changes) {
    EXPECT_TRUE(kq::testing::change_ipv4_address(changes % 2 == 0, "kqb", "10.7.0.10", 24));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  refuser.exec("DROP TRIGGER refuse_network");
  const bool recovered = eventually([&] { return stored("10.7.0.9/24") && network::HostNetworkWatch::current(); });
  const uint64_t tries = network::HostNetworkWatch::stores_tried() - tries_before;
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_TRUE(failed) << "the store never failed";
  EXPECT_TRUE(recovered);
  EXPECT_GE(tries, 2u);
  EXPECT_LT(tries, 30u) << "over " << changes << " changes of the host";
  EXPECT_GE(changes, 30) << "the host changed too seldom for a store tried at each change to show";
  std::ifstream in(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("cannot store the host's network"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("stored the host's network again"), std::string::npos) << lines[1];
}

// A link keeps its identity as an adapter whatever its name becomes: GUID, LUID and index
// stay through renames (the friendly name follows), across a switch of source away and
// back, and with another link taking its old name; they go with the link, so a link made
// later at its index is another adapter.
TEST_F(HostNetworkTest, ARenamedLinkKeepsItsGuidLuidAndIndexUntilItGoes) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (kq::testing::run_ip("link add kqa index 5 type veth peer name kqb index 6", &why) != 0)
    GTEST_SKIP() << "no veth pair of chosen indexes can be made here: " << why;
  ASSERT_TRUE(kq::testing::ip("link set kqa up"));
  ASSERT_EQ(kqmachine("net source host"), 0);
  struct Identity {
    std::string guid;
    uint64_t luid = 0;
    uint32_t index = 0;
  };
  // Each link's identity by its name, read from the host; every GUID distinct.
  auto identities = [] {
    std::map<std::string, Identity> out;
    std::set<std::wstring> guids;
    for (const auto& a : network::view(db()).adapters) {
      out[kq::text::to_utf8(a.friendly_name)] = {kq::text::to_utf8(a.guid), a.luid, a.index};
      EXPECT_TRUE(guids.insert(a.guid).second) << "a GUID twice: " << kq::text::to_utf8(a.guid);
    }
    return out;
  };
  auto same = [](const Identity& a, const Identity& b) {
    return a.guid == b.guid && a.luid == b.luid && a.index == b.index;
  };
  const auto first = identities();
  ASSERT_TRUE(first.count("kqa"));
  const Identity kqa = first.at("kqa");
  EXPECT_EQ(kqa.index, 5u);
  std::string name = "kqa";
  for (const char* next : {"kqz", "renamed-twice", "kqa2"}) {
    SCOPED_TRACE(name + " renamed " + next);
    for (const std::string& command :
         {"link set " + name + " down", "link set " + name + " name " + next, "link set " + std::string(next) + " up"})
      ASSERT_TRUE(kq::testing::ip(command));
    name = next;
    const auto now = identities();
    EXPECT_FALSE(now.count("kqa"));
    ASSERT_TRUE(now.count(name));
    EXPECT_TRUE(same(now.at(name), kqa)) << now.at(name).guid << " " << now.at(name).luid << " was " << kqa.guid;
  }
  // The old name on a new link: another GUID.
  ASSERT_TRUE(kq::testing::ip("link add kqa type veth peer name kqc"));
  auto now = identities();
  ASSERT_TRUE(now.count("kqa") && now.count("kqa2"));
  EXPECT_NE(now.at("kqa").guid, kqa.guid);
  EXPECT_TRUE(same(now.at("kqa2"), kqa));
  const Identity newcomer = now.at("kqa");
  // Away and back, the names unchanged: the same identities.
  ASSERT_EQ(kqmachine("net source simulated"), 0);
  ASSERT_EQ(kqmachine("net source host"), 0);
  now = identities();
  EXPECT_TRUE(same(now.at("kqa2"), kqa));
  EXPECT_TRUE(same(now.at("kqa"), newcomer));
  // The renamed link goes (its peer with it); a link made at its index under the same
  // name is another adapter: another GUID.
  ASSERT_TRUE(kq::testing::ip("link del kqa2"));
  now = identities();
  EXPECT_FALSE(now.count("kqa2"));
  ASSERT_TRUE(kq::testing::ip("link add kqa2 index 5 type veth peer name kqb index 6"));
  now = identities();
  ASSERT_TRUE(now.count("kqa2"));
  EXPECT_EQ(now.at("kqa2").index, 5u);
  EXPECT_NE(now.at("kqa2").guid, kqa.guid);
}

// A LUID holds 24 bits of a link's number: an index that fits is its own number (the last,
// 2^24 - 1, included); from 2^24 on the machine keeps a number for the index, unique
// among the links (2^24 + 5 would be 5's), the same after a switch away and back.
TEST_F(HostNetworkTest, EachLinkHasALuidOfItsOwnWhateverItsIndex) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (kq::testing::run_ip("link add kqa index 5 type veth peer name kqb index 16777221", &why) != 0)
    GTEST_SKIP() << "no veth pair of chosen indexes can be made here: " << why;
  ASSERT_TRUE(kq::testing::ip("link add kqc index 16777215 type veth peer name kqd index 16777216"));
  ASSERT_EQ(kqmachine("net source host"), 0);
  auto luids = [] {
    std::map<std::string, uint64_t> out;
    for (const auto& a : network::view(db()).adapters) out[kq::text::to_utf8(a.friendly_name)] = a.luid;
    return out;
  };
  const auto first = luids();
  ASSERT_EQ(first.size(), 5u);
  constexpr uint64_t kEthernet = 6ull << 48;
  EXPECT_EQ(first.at("kqa"), kEthernet | (5ull << 24));
  EXPECT_EQ(first.at("kqc"), kEthernet | (16777215ull << 24));
  std::set<uint64_t> distinct;
  for (const auto& [name, luid] : first) {
    distinct.insert(luid);
    EXPECT_NE(luid & 0xFFFFFF000000ull, 0u) << name;  // never number 0
    EXPECT_EQ(luid & 0xFFFFFF, 0u) << name;            // the reserved bits stay clear
  }
  EXPECT_EQ(distinct.size(), first.size()) << ::testing::PrintToString(first);
  EXPECT_EQ(first.at("kqb") >> 48, 6u);
  EXPECT_EQ(first.at("kqd") >> 48, 6u);
  EXPECT_EQ(network::view(db()).find(first.at("kqb"))->index, 16777221u);
  ASSERT_EQ(kqmachine("net source simulated"), 0);
  ASSERT_EQ(kqmachine("net source host"), 0);
  EXPECT_EQ(luids(), first);
}

}  // namespace
