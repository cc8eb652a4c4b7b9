/*
 * Tests the common event watcher. Routed events on registered paths reach registered handlers;
 * before any handler exists they are cached per name and delivered by notify_cached_events(). The
 * path prefix chooses how the routed data is read, and a throwing handler is logged without
 * stopping the others. Battery and AC events come from a power poll driven by kqmachine settings
 * and by kq_clock_advance. listen() records each delivery as its name and compact JSON text in
 * arrived_, and polls are counted by their log line.
 */
#include <kq_clock.h>

#include <string>
#include <utility>

#include "event_routing/requests.h"
#include "serialization/data_holders.h"
#include "exceptions/exceptions.h"
#include "kq/machine/machine.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/settled.h"
#include "messaging_fixture.h"
#include "opm_common_event_watcher/opm_common_event_watcher.h"

namespace {

using tyk::opm::opm_common_event_watcher;
using Arrived = std::pair<std::string, std::string>;  // name, parameters as JSON text ("-" for none)

// Writes JSON with no indentation, so expected texts such as {"n":2} carry no whitespace; an event
// without parameters, such as one on a string path, gives "-".
std::string text_of(const std::optional<Json::Value>& params) {
  if (!params) return "-";
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, *params);
}

class EventWatchersTest : public opm_test::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    watcher_ = opm_common_event_watcher::factory().create(nullptr);
  }
  void TearDown() override {
    handler_.reset();
    watcher_.reset();
    MessagingTest::TearDown();
  }
  void listen() {
    // The returned registration is held in handler_ and reset in TearDown before the watcher.
    handler_ = watcher_->register_event_handler([this](const std::string& name, std::optional<Json::Value>&& params) {
      arrived_.add({name, text_of(params)});
    });
  }
  // Raises a routed event and waits until the common watcher took it.
  void raise_and_wait(const std::string& name, const Json::Value& data, const std::string& seen) {
    // Counts matching log lines before raising, so raising the same name again waits for its own
    // new line rather than an earlier one.
    size_t before = logged_containing(seen);
    tyk::event_routing::RaiseJsonEvent(name, data, {});
    ASSERT_TRUE(kq::testing::eventually([&] { return logged_containing(seen) > before; })) << seen;
  }
  // Each poll logs this line once as it starts, so the count of lines is the count of polls.
  size_t polls() const { return logged_containing("0 power_event: Executes power state detection."); }
  // Moves the clock until one more poll started; two calls leave the first one ended.
  void poll_once() {
    size_t before = polls();
    ASSERT_TRUE(kq::testing::eventually([&] {
      if (polls() > before) return true;
      // The clock is advanced only when the process is settled, so the advance reaches a poll that
      // is waiting rather than one still running.
      EXPECT_TRUE(kq::testing::settled());  // the poll asleep in its wait
      kq_clock_advance(60000);
      return false;
    }));
  }
  void machine(const std::string& command) { ASSERT_EQ(run_tool("kqmachine " + command), 0) << command; }

  std::shared_ptr<opm_common_event_watcher> watcher_;
  std::shared_ptr<tyk::registrator_intf> handler_;
  kq::testing::Arrivals<Arrived> arrived_;
};

// The latest value per name wins: t.a's {"n":1} is replaced by {"n":2}. Delivery sorts by name
// bytes, so t.a comes before t.b even though t.b was registered and raised first.
TEST_F(EventWatchersTest, CachesTheLatestOfEachNameAndDeliversInByteOrder) {
  ASSERT_TRUE(watcher_->register_watching_event("json_event_rout_path.t.b"));
  ASSERT_TRUE(watcher_->register_watching_event("json_event_rout_path.t.a"));
  raise_and_wait("t.b", kq::testing::json("{\"n\": 1}"), "The event 'json_event_rout_path.t.b' is cached.");
  raise_and_wait("t.a", kq::testing::json("{\"n\": 1}"), "The event 'json_event_rout_path.t.a' is cached.");
  raise_and_wait("t.a", kq::testing::json("{\"n\": 2}"), "The event 'json_event_rout_path.t.a' is cached.");

  listen();
  watcher_->notify_cached_events();
  // The login watcher's start may have cached "user_logged_in" too; it sorts after.
  auto values = arrived_.values();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], Arrived("json_event_rout_path.t.a", "{\"n\":2}"));
  EXPECT_EQ(values[1], Arrived("json_event_rout_path.t.b", "{\"n\":1}"));
  EXPECT_TRUE(has_logged("0 opm_events: The all cached event(s) (count: '" + std::to_string(values.size()) +
                         "') are notify."));

  // Later events are never cached; the cache is empty now.
  const size_t delivered = values.size();
  // Once notified, events go straight to the handlers, logged as "notify", and a second
  // notify_cached_events() delivers nothing more.
  raise_and_wait("t.a", kq::testing::json("3"), "The event 'json_event_rout_path.t.a' is notify.");
  ASSERT_TRUE(arrived_.wait_for(delivered + 1));
  watcher_->notify_cached_events();
  EXPECT_EQ(arrived_.size(), delivered + 1);
  EXPECT_EQ(arrived_.values().back(), Arrived("json_event_rout_path.t.a", "3"));
}

// A library error is logged with its message and a thrown int as a nonstandard exception; the
// recording handler still receives the event once.
TEST_F(EventWatchersTest, AThrowingHandlerIsLoggedAndTheNextRuns) {
  auto throwing = watcher_->register_event_handler(
      [](const std::string&, std::optional<Json::Value>&&) { throw tyk::exceptions::error("handler broke"); });
  auto odd = watcher_->register_event_handler([](const std::string&, std::optional<Json::Value>&&) { throw 5; });
  listen();
  ASSERT_TRUE(watcher_->register_watching_event("json_event_rout_path.t.x"));
  tyk::event_routing::RaiseJsonEvent("t.x", Json::Value(true), {});
  ASSERT_TRUE(arrived_.wait_for(1));
  EXPECT_EQ(arrived_.values()[0], Arrived("json_event_rout_path.t.x", "true"));
  EXPECT_EQ(logged_containing("7 opm_events: Call common event failed: handler broke"), 1u);
  EXPECT_EQ(logged_containing("BUG: nonstandard exception"), 1u);
}

// The json_, string_ and bin_ prefixes are accepted in any case (JSON_ passes). A name containing
// '/' or an unknown prefix is rejected, the power and login event names are accepted, and
// os.version is rejected without a register log.
TEST_F(EventWatchersTest, PathsChooseHowTheRoutedDataIsRead) {
  listen();
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {{"json_event_rout_path.app.x.done", true},
               {"string_event_rout_path.s", true},
               {"bin_event_rout_path.b", true},
               {"JSON_event_rout_path.j", true},
               {"json_event_rout_path.a/b", false},
               {"xjson_event_rout_path.a", false},
               {"battery_state_changed", true},
               {"user_logged_in", true},
               {"os.version", false}};
  for (const auto& c : cases) EXPECT_EQ(watcher_->register_watching_event(c.path), c.accepted) << c.path;
  EXPECT_EQ(logged_containing("Register watching event 'os.version'"), 0u);

  tyk::event_routing::RaiseJsonEvent("app.x.done", kq::testing::json("{\"done\": 1}"), {});
  tyk::event_routing::RaiseEvent("s", tyk::serialization::make_string_data_holder(std::string("text")), {});
  tyk::event_routing::RaiseJsonEvent("j", Json::Value(7), {});
  ASSERT_TRUE(arrived_.wait_for(3));
  EXPECT_TRUE(arrived_.has(Arrived("json_event_rout_path.app.x.done", "{\"done\":1}")));
  // The string path delivers no parameters, recorded as "-".
  EXPECT_TRUE(arrived_.has(Arrived("string_event_rout_path.s", "-")));
  EXPECT_TRUE(arrived_.has(Arrived("json_event_rout_path.j", "7")));

  // Unregistered, nothing arrives any more: a later event of a path still watched is the
  // first to come.
  watcher_->unregister_watching_events();
  ASSERT_TRUE(watcher_->register_watching_event("json_event_rout_path.last"));
  tyk::event_routing::RaiseJsonEvent("app.x.done", Json::Value(1), {});
  tyk::event_routing::RaiseJsonEvent("last", Json::Value(2), {});
  ASSERT_TRUE(arrived_.wait_until_has(Arrived("json_event_rout_path.last", "2")));
  EXPECT_EQ(arrived_.size(), 4u);
}

TEST_F(EventWatchersTest, BatteryStepsRaiseByTheirDifference) {
  listen();
  machine("battery set charge=4%");
  ASSERT_TRUE(watcher_->register_watching_event("battery_state_changed"));
  // From 0: 4 is too small a step, 7 (below 30) is not; then 50, 40 (a step of 10),
  // not 31 (9, above 30), 30 (10 from 40).
  for (const char* charge : {"4", "7", "50", "40", "31", "30"}) {
    // Each charge is followed by two polls, so the new level has been read before the next change.
    machine(std::string("battery set charge=") + charge + "%");
    poll_once();
    poll_once();
  }
  std::vector<std::string> percents;
  for (const auto& [name, params] : arrived_.values()) {
    EXPECT_EQ(name, "battery_state_changed");
    // Only ipm_values entries carrying p_bap are kept, giving one percent per raised event.
    Json::Value parsed = kq::testing::json(params);
    for (const auto& entry : parsed["ipm_values"])
      if (entry.isMember("p_bap")) percents.push_back(entry["p_bap"].asString());
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"7", "50", "40", "30"}));
}

// Unplugging raises the changed event with p_bap 60 and p_bau 1, plus the unplugged event with
// p_bap only. Plugging back in raises only the changed event with p_bau 0, and the unplugged event
// is logged as not raised.
TEST_F(EventWatchersTest, UnpluggingRaisesBothAcEvents) {
  listen();
  machine("battery set charge=60%");
  ASSERT_TRUE(watcher_->register_watching_event("ac_power_changed"));
  ASSERT_TRUE(watcher_->register_watching_event("ac_power_unplugged"));
  machine("power ac off");
  poll_once();
  poll_once();
  machine("power ac on");
  poll_once();
  poll_once();
  EXPECT_EQ(arrived_.values(),
            (std::vector<Arrived>{{"ac_power_changed", R"({"ipm_values":[{"p_bap":60},{"p_bau":1}]})"},
                                  {"ac_power_unplugged", R"({"ipm_values":[{"p_bap":60}]})"},
                                  {"ac_power_changed", R"({"ipm_values":[{"p_bau":0}]})"}}));
  EXPECT_TRUE(has_logged("0 power_event: AC line is not offline (state: 1, event: ac_power_unplugged)."));
}

// With no battery, one poll runs and logs that detection stops. Unregistering then returns at once
// and the poll count stays 1.
TEST_F(EventWatchersTest, NoBatteryEndsThePolling) {
  machine("battery set present=no");
  ASSERT_TRUE(watcher_->register_watching_event("battery_state_changed"));
  poll_once();
  ASSERT_TRUE(kq::testing::eventually(
      [&] { return has_logged("0 power_event: Stop detection of battery state (no system battery)."); }));
  // The ended task is awaited at once.
  watcher_->unregister_watching_events();
  EXPECT_EQ(polls(), 1u);
}

TEST_F(EventWatchersTest, AFailingPowerStatusIsLoggedAndPolledAgain) {
  listen();
  {
    // The db handle is held only inside this block while the fault is set.
    auto& c = kq::machine::db();
    kq::machine::set_meta(c, "fault.GetSystemPowerStatus", "31");
  }
  ASSERT_TRUE(watcher_->register_watching_event("battery_state_changed"));
  poll_once();
  poll_once();
  // The failing status call is logged with its error code, and polling goes on.
  EXPECT_GE(logged_containing("7 power_event: Get power state failed with error '31'."), 1u);
  // With the fault value set to "0", a later poll reads the status again and an event arrives.
  kq::machine::set_meta(kq::machine::db(), "fault.GetSystemPowerStatus", "0");
  poll_once();
  poll_once();
  EXPECT_TRUE(arrived_.wait_for(1));
}

}  // namespace
