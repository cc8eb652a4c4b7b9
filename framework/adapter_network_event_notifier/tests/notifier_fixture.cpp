/*
 * Supplies the notifier tests with doubles and helpers: a connectivity checker whose answers the
 * test sets, a geo check that follows a ScriptedGeo script, and a handler that turns each change
 * into a text. It also provides setup that builds the notifier and puts adapters, routes and
 * networks on the machine. TestNotifier hands out the doubles from its factory methods, and the
 * test reaches the scripted checker through the raw pointer kept in checker. make creates and
 * initializes the notifier before registering the handler. make_and_start then waits until the
 * network list monitor has registered its callbacks.
 */
#include "notifier_fixture.h"

#include <iphlpapi.h>

#include <cstdio>

#include "kq/machine/network.h"
#include "kq/machine/nlm.h"
#include "nlm_fixture.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/string_conv.h"

namespace nevo_engine_test {

using namespace tyk::nevo;

namespace {

bool link_local(const ip::addr& a) {
  return (a.family == AF_INET && a.bytes[0] == 169 && a.bytes[1] == 254) ||
         (a.family == AF_INET6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

// Answers what the test's ScriptedGeo says.
class GeoDouble : public geo_check_intf {
 public:
  explicit GeoDouble(ScriptedGeo* script) : script_(script) {}
  std::vector<std::string> check_geo(const std::vector<ip::addr>& sources) override {
    int call;
    bool hold;
    {
      std::lock_guard<std::mutex> guard(script_->lock);
      for (const auto& s : sources) script_->sources.push_back(s.to_string());
      // The call number is one more than the calls entered so far, read under the lock. With hold
      // set, the call waits until the test releases that number, then returns the answers current
      // at that moment.
      call = static_cast<int>(script_->entered.size()) + 1;
      hold = script_->hold;
    }
    script_->entered.add(call);
    if (hold) script_->released.wait_until_has(call);
    std::lock_guard<std::mutex> guard(script_->lock);
    return script_->answers;
  }
  void disable() override {}

 private:
  ScriptedGeo* script_;
};

}  // namespace

connectivity_e ScriptedChecker::check_connectivity(async_check_t, const GUID&, const ip::addr& source,
                                                   connectivity_e initial) {
  // Link-local sources are answered NONE and are never stored.
  if (link_local(source)) return NONE;
  std::lock_guard<std::mutex> hold(values_lock_);
  // emplace keeps a value already present, so a value set earlier wins over initial: after set(a,
  // NONE), a later check of a with any initial still returns NONE.
  return values_.emplace(source.to_string(), initial).first->second;
}

void ScriptedChecker::stop_checking_connectivity_for_ip(const ip::addr& source) {
  std::lock_guard<std::mutex> hold(values_lock_);
  // Once a source is forgotten, its next check starts again from the initial value it is given.
  values_.erase(source.to_string());
}

void ScriptedChecker::check_all() {
  std::lock_guard<std::mutex> hold(values_lock_);
  // Only counts calls; no stored value changes.
  ++check_all_calls_;
}

int ScriptedChecker::check_all_calls() {
  std::lock_guard<std::mutex> hold(values_lock_);
  return check_all_calls_;
}

void ScriptedChecker::set(const ip::addr& source, connectivity_e value) {
  std::lock_guard<std::mutex> hold(values_lock_);
  values_[source.to_string()] = value;
}

void ScriptedChecker::report(const GUID& adapter, const ip::addr& source, connectivity_e value) {
  set(source, value);
  connectivity_check_record record{value, source, adapter};
  notifier_.notify([&](internet_connectivity_change_handler* handler) { handler->on_connectivity_changed({&record}); });
}

std::unique_ptr<internet_connectivity_checker_intf> TestNotifier::make_connectivity_checker() {
  // With real_checker_ the base class builds the real checker and checker is left as it was.
  // Otherwise checker points at the scripted one, which the caller owns through the returned
  // pointer.
  if (real_checker_) return adapter_network_event_notifier::make_connectivity_checker();
  auto made = std::make_unique<ScriptedChecker>(logger_);
  checker = made.get();
  return made;
}

std::unique_ptr<geo_check_intf> TestNotifier::make_geo_check() { return std::make_unique<GeoDouble>(geo_); }

std::string RecordingHandler::name(const network_profile& n) { return to_narrow(n.network_friendly_name); }

void RecordingHandler::on_network_changed(const network_profile&, DWORD, const GUID&) {
  std::lock_guard<std::mutex> hold(lock);
  // The short form only counts calls; only the long form records adapters and texts.
  ++short_forms;
}

void RecordingHandler::on_network_changed(const network_profile_snapshot& previous, const network_profile& n,
                                          DWORD changes, const GUID& adapter_id) {
  {
    std::lock_guard<std::mutex> hold(lock);
    changed_adapters.push_back(adapter_id);
  }
  char bits[16];
  // Change bits print in hex: bits 0x20 on an unrenamed home read "changed home 0x20 was 'home'".
  std::snprintf(bits, sizeof bits, "0x%lx", static_cast<unsigned long>(changes));
  events.add("changed " + name(n) + " " + bits + " was '" + name(previous) + "'");
}

std::vector<std::string> RecordingHandler::starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events.values())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

void NotifierTest::TearDown() {
  // The registration token is dropped before the notifier it came from, then the base class tears
  // down.
  token_.reset();
  notifier_.reset();
  EngineTest::TearDown();
}

void NotifierTest::make() {
  notifier_ = std::make_unique<TestNotifier>(process_logger(), &geo_, real_checker_);
  notifier_->initialize();
  token_ = notifier_->register_handler(&recorder_);
}

void NotifierTest::make_and_start() {
  make();
  {
    auto held = notifier_->start();
    // The lock returned by start is released at the end of this block, before the wait below.
    ASSERT_TRUE(held.owns_lock());
  }
  // The network list's changes reach the notifier once its monitor listens.
  ASSERT_TRUE(
      kq::testing::eventually([&] { return count_logged("TykWinNLMMonitor.RegisterNLACallBacks.success") >= 1; }));
}

void NotifierTest::gateways_resolved(std::initializer_list<const char*> networks) {
  for (const char* name : networks) {
    // For each network, waits for a change with bits 0x20 whose name stayed the same; a missing
    // one fails the test with the text it expected.
    const std::string change = std::string("changed ") + name + " 0x20 was '" + name + "'";
    EXPECT_TRUE(recorder_.events.wait_until_has(change)) << change;
  }
}

GUID NotifierTest::adapter_guid(ULONG64 luid) {
  NET_LUID l;
  l.Value = luid;
  GUID g{};
  // 0 is NO_ERROR. On failure the test fails and the value-initialized GUID is returned.
  EXPECT_EQ(ConvertInterfaceLuidToGuid(&l, &g), 0u);
  return g;
}

void NotifierTest::ethernet_up(unsigned default_metric) {
  namespace network = kq::machine::network;
  network::put_adapter(kq::testing::json(R"({"luid": )" + std::to_string(kEthernet) +
                                         R"(, "up": true, "addresses": ["10.0.0.5/24"], "gateways": ["10.0.0.1"]})"));
  network::put_route(kq::testing::json(R"({"adapter": )" + std::to_string(kEthernet) +
                                       R"(, "destination": "0.0.0.0/0", "next_hop": "10.0.0.1", "metric": )" +
                                       std::to_string(default_metric) + "}"));
  network::put_neighbour(kq::testing::json(R"({"adapter": )" + std::to_string(kEthernet) +
                                           R"(, "address": "10.0.0.1", "mac": "00-11-22-33-44-55", "state": "reachable"})"));
}

std::wstring NotifierTest::put_network(const char* id, const char* name, int network_class,
                                       const std::vector<GUID>& adapters, const char* extra) {
  std::string connections;
  int n = 0;
  for (const GUID& a : adapters) {
    char connection_id[40];
    // Connection ids take the eight characters after the network id's brace plus a 12-digit
    // counter: for {77777777-...} the second adapter gets {77777777-0000-0000-0000-000000000002}.
    std::snprintf(connection_id, sizeof connection_id, "{%.8s-0000-0000-0000-%012d}", id + 1, ++n);
    connections += std::string(connections.empty() ? "" : ",") + R"({"id": ")" + connection_id + R"(", "adapter": ")" +
                   guid_to_string(a) + R"(", "connectivity": 64})";
  }
  // extra is pasted right after the connections array, so a non-empty one must begin with a comma.
  return kq::machine::nlm::put(kq::testing::json(std::string(R"({"id": ")") + id + R"(", "name": ")" + name +
                                                 R"(", "class": )" + std::to_string(network_class) +
                                                 R"(, "connections": [)" + connections + "]" + extra + "}"));
}

network_profile NotifierTest::profile(const wchar_t* id) {
  locked_network found = notifier_->get_network(guid(id));
  // An id the notifier does not know gives a default-constructed profile instead of failing.
  return found ? network_profile(*found) : network_profile();
}

}  // namespace nevo_engine_test
