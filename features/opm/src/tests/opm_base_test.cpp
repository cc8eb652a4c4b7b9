// The campaign engine driven in-process: definitions, events, delays, displays, pulls,
// postponements and their restore, the next pass, and its failures.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <thread>

#include "engine_fixture.h"
#include "kq/testing/eventually.h"

namespace {

using opm_test::hex;

using kq::testing::eventually;
using opm_test::recording_handler;
namespace data_id = tyk::opm::data_id;

// A is held back until event "E" arrives. C's constraint compares 1 with 2, so C always fails
// validation.
constexpr char kTriggered[] = R"({"id": "A", "placement": "P", "constraints": {},
    "options": {"triggerOption": {"eventOption": {"event": "E"}}}})";
constexpr char kPlain[] = R"({"id": "B", "placement": "Q", "constraints": {}})";
constexpr char kFailing[] = R"({"id": "C", "placement": "Q", "constraints": {"equal": [1, 2]}})";

class Engine : public opm_test::EngineTest {
 protected:
  // Seconds from the real now to the task's next run; INT64_MAX when there is none.
  int64_t due_in(const std::string& task) {
    // GetNextRunTime returns INT64_MAX for a task with no run, and that value is passed through
    // unchanged so tests can compare against it.
    int64_t at = engine_->scheduler->GetNextRunTime(task);
    return at == INT64_MAX ? at : at - real_now();
  }
};

TEST_F(Engine, DefinitionsActivateUntriggeredMessagesAndAnEventItsOwnWithTheirReports) {
  auto& engine = start_engine();
  recording_handler p, q;
  auto p_token = engine.register_placement_callback(&p, L"P");
  auto q_token = engine.register_placement_callback(&q, L"Q");
  // The version 7 given here appears in every report's envelope below.
  engine.set_campaign_definition_data(definitions(std::string("[") + kTriggered + "," + kPlain + "," + kFailing + "]"),
                                      7);
  // Only B reaches Q: C fails its constraint and A waits for its event.
  EXPECT_EQ(q.calls.values(), std::vector<std::string>{"Q: B"});
  EXPECT_EQ(p.calls.size(), 0u);
  EXPECT_TRUE(has_logged(
      "0 opm: End validate message 'A' (valid: '0', nextTime: 'undefined_timeout'). It must be triggered by the "
      "specific event."));
  // The event watcher is told only the event names that definitions use.
  EXPECT_EQ(watcher_->names(), std::set<std::string>{"E"});

  // Unused: no report, no pass.
  const size_t reports_before = reporter_->reports().size();
  // An unused event returns false, writes no report and starts no pass, so Q is not notified
  // again.
  EXPECT_FALSE(engine.set_event("nobody"));
  EXPECT_TRUE(has_logged("0 opm: This event type 'nobody' is not used in any message definition - skipped."));
  EXPECT_EQ(reporter_->reports().size(), reports_before);
  EXPECT_EQ(q.calls.size(), 1u);

  // Any letter case finds the event.
  EXPECT_TRUE(engine.set_event("e"));
  // The event validates A and starts a new pass, which notifies P.
  EXPECT_EQ(p.calls.values(), std::vector<std::string>{"P: A"});
  EXPECT_EQ(pulled(L"P"), std::vector<std::string>{"A"});
  EXPECT_TRUE(pulled(L"p").empty());  // placements compare exactly

  // Version 7, time 1893432600.
  const std::string envelope = "0A 08 08 07 10 98 FA ED 86 07";
  std::vector<std::string> seen;
  // Each report type is three numbers printed as "a.b.c ", followed by the payload in hex.
  for (const auto& [type, bytes] : reporter_->reports()) {
    char kind[32];
    std::snprintf(kind, sizeof kind, "%d.%d.%d ", type[0], type[1], type[2]);
    seen.push_back(kind + hex(bytes));
  }
  // The first pass reports B and C, then the event is reported, then the event's pass reports A, B
  // and C. A failed message adds an empty reason field after its id.
  const std::vector<std::string> expected{
      "84.1.1 " + envelope + " 12 01 42",         // B valid
      "84.1.1 " + envelope + " 12 01 43 1A 00",   // C failed: the empty reason
      "84.2.1 " + envelope + " 12 01 65",         // the event "e"
      "84.1.1 " + envelope + " 12 01 41",         // A valid
      "84.1.1 " + envelope + " 12 01 42",         // B again (no time to live)
      "84.1.1 " + envelope + " 12 01 43 1A 00"};  // C again
  EXPECT_EQ(seen, expected);
}

TEST_F(Engine, ADelayedMessageReachesItsPlacementAloneWhenItsTaskRuns) {
  auto& engine = start_engine();
  recording_handler p;
  auto token = engine.register_placement_callback(&p, L"P");
  // A numeric delay and a numeric string are both accepted. A delay of 0 or -5 is logged as
  // invalid, and the message is made active on R at once.
  engine.set_campaign_definition_data(definitions(R"([
      {"id": "D", "placement": "P", "constraints": {}, "options": {"launchOption": {"delay": 2}}},
      {"id": "T", "placement": "P", "constraints": {}, "options": {"launchOption": {"delay": "2"}}},
      {"id": "X", "placement": "P", "constraints": {}},
      {"id": "Z0", "placement": "R", "constraints": {}, "options": {"launchOption": {"delay": 0}}},
      {"id": "Z5", "placement": "R", "constraints": {}, "options": {"launchOption": {"delay": -5}}}])"),
                                      1);
  EXPECT_EQ(p.calls.values(), std::vector<std::string>{"P: X"});
  for (const char* task : {"task_msg_delay_D", "task_msg_delay_T"}) {
    SCOPED_TRACE(task);
    // The task was scheduled 2 s ahead, so whole seconds lost while getting here leave 1 or 2.
    EXPECT_GE(due_in(task), 1);
    EXPECT_LE(due_in(task), 2);
  }
  EXPECT_TRUE(has_logged("7 opm: Message 'Z0', target 'R', invalid delay option '0'."));
  EXPECT_TRUE(has_logged("7 opm: Message 'Z5', target 'R', invalid delay option '-5'."));
  EXPECT_EQ(pulled(L"R"), (std::vector<std::string>{"Z0", "Z5"}));
  EXPECT_EQ(pulled(L"P"), std::vector<std::string>{"X"});

  // One notification for X, then one for each delay task as it runs.
  ASSERT_TRUE(p.calls.wait_for(3));
  std::vector<std::string> calls = p.calls.values();
  // The two delay tasks may finish in either order, so only the entries after X are sorted.
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"P: X", "P: D", "P: T"}));
  // Once the tasks have run, pulling P lists all three messages.
  EXPECT_EQ(pulled(L"P"), (std::vector<std::string>{"D", "T", "X"}));
}

TEST_F(Engine, AnActiveMessageIsPulledWithinItsTimeToLiveOnly) {
  auto& engine = start_engine();
  engine.set_campaign_definition_data(definitions(R"([{"id": "L", "placement": "P", "constraints": {},
      "options": {"launchOption": {"repeater": {"timeToLiveActiveMsg": 60}}}}])"),
                                      1);
  // Activation time is recorded at the moment of definition, which is the fixed clock value.
  EXPECT_EQ(stored(L"L", data_id::kLastActivation), std::to_wstring(kNow));
  clock_->set(kNow + 60);
  // At exactly 60 s the message is still inside its time to live. At 61 s it is dropped and
  // logged.
  EXPECT_EQ(pulled(L"P"), std::vector<std::string>{"L"});
  clock_->set(kNow + 61);
  EXPECT_TRUE(pulled(L"P").empty());
  EXPECT_TRUE(has_logged("2 opm: The message 'L' is not active any more (TTL is expired)."));
}

TEST_F(Engine, DisplaysAreCountedPerUtcDayAndEndWhatTheirRuleNoLongerHolds) {
  auto& engine = start_engine();
  engine.set_campaign_definition_data(definitions(R"([
      {"id": "S", "placement": "P", "constraints": {"equal": [{"variable": "repeat_count"}, 0]}},
      {"id": "K", "placement": "P", "constraints": {}},
      {"id": "W", "placement": "P", "constraints": {"equal": [{"variable": "repeat_count"}, 0]},
       "options": {"launchOption": {"delay": 100}}}])"),
                                      1);
  // W is not listed because its 100 s delay has not run.
  EXPECT_EQ(pulled(L"P"), (std::vector<std::string>{"K", "S"}));
  // S's rule fails once shown; K's holds again after its display; a processed one is pulled.
  engine.message_shown(L"S");
  engine.message_processed(L"K");
  // S now fails because its repeat count is 1. K is listed again after being processed.
  EXPECT_EQ(pulled(L"P"), std::vector<std::string>{"K"});
  // Displays are still counted after S stops being listed, so both counters reach 2.
  engine.message_shown(L"S");
  EXPECT_EQ(stored(L"S", data_id::kShownToday), L"2");
  EXPECT_EQ(stored(L"S", data_id::kDisplayCount), L"2");
  EXPECT_EQ(stored(L"S", data_id::kLastDisplay), std::to_wstring(kNow));
  // 6:30 later it is the next UTC day.
  clock_->set(kNow + 6 * 3600 + 30 * 60);
  // Crossing UTC midnight resets the daily counter to 1 while the total goes on to 3.
  engine.messages_shown({L"S", L"K"});
  EXPECT_EQ(stored(L"S", data_id::kShownToday), L"1");
  EXPECT_EQ(stored(L"S", data_id::kDisplayCount), L"3");
  EXPECT_EQ(stored(L"K", data_id::kShownToday), L"1");

  // A display ends a pending delay.
  ASSERT_LT(due_in("task_msg_delay_W"), INT64_MAX);
  engine.message_shown(L"W");
  EXPECT_EQ(due_in("task_msg_delay_W"), INT64_MAX);
  EXPECT_TRUE(has_logged("2 opm: The postponed message 'W' is canceled, because it has been already shown."));
}

// M is postponed first by 1 s and then by 2 s after event "E".
constexpr char kPostponed[] = R"([{"id": "M", "placement": "P", "constraints": {},
    "options": {"triggerOption": {"eventOption": {"event": "E", "postpone": [1, 2]}}}}])";

TEST_F(Engine, APostponedMessageIsValidatedAfterEachIntervalAndItsRecordThenRemoved) {
  auto& engine = start_engine();
  recording_handler p;
  auto token = engine.register_placement_callback(&p, L"P");
  engine.set_campaign_definition_data(definitions(kPostponed), 1);
  // The first interval is used right away. The remaining "2", the due time and the event context
  // are stored, and nothing is notified yet.
  EXPECT_TRUE(engine.set_event("E", kq::testing::json(R"({"k": "v"})")));
  EXPECT_EQ(p.calls.size(), 0u);
  EXPECT_EQ(stored(L"M", data_id::kPostponeTimeouts), L"2");
  EXPECT_EQ(stored(L"M", data_id::kPostponeDue), std::to_wstring(kNow + 1));
  EXPECT_EQ(stored(L"M", data_id::kEventContext), LR"({"k":"v"})");
  EXPECT_LE(due_in("task_msg_validation_M"), 1);

  // The first validation notifies P and takes the next interval. The clock stays at kNow, so the
  // new due time is kNow + 2.
  ASSERT_TRUE(p.calls.wait_for(1));
  EXPECT_EQ(p.calls.values()[0], "P: M");
  EXPECT_TRUE(eventually([&] { return stored(L"M", data_id::kPostponeTimeouts).empty(); }));
  EXPECT_EQ(stored(L"M", data_id::kPostponeDue), std::to_wstring(kNow + 2));
  ASSERT_TRUE(p.calls.wait_for(2));
  // After the last interval, the due time and the context are removed and no validation task
  // remains.
  EXPECT_TRUE(eventually([&] { return stored(L"M", data_id::kPostponeDue).empty(); }));
  EXPECT_TRUE(stored(L"M", data_id::kEventContext).empty());
  EXPECT_TRUE(eventually([&] { return engine.scheduler->GetNextRunTime("task_msg_validation_M") == INT64_MAX; }));
}

TEST_F(Engine, APostponementSurvivesARestartAndADismissalEndsIt) {
  const char* messages = R"([{"id": "M", "placement": "P", "constraints": {},
      "options": {"triggerOption": {"eventOption": {"event": "E", "postpone": [100, 200]}}}}])";
  start_engine().set_campaign_definition_data(definitions(messages), 1);
  engine_->set_event("E", kq::testing::json(R"({"k": "v"})"));
  EXPECT_EQ(stored(L"M", data_id::kPostponeDue), std::to_wstring(kNow + 100));

  // The same moment: 100 s are left.
  start_engine().set_campaign_definition_data(definitions(messages), 1);
  EXPECT_GE(due_in("task_msg_validation_M"), 99);
  EXPECT_LE(due_in("task_msg_validation_M"), 100);

  // A due time that has passed runs 15 s after the restore, followed by the stored ones.
  clock_->set(kNow + 101);
  start_engine().set_campaign_definition_data(definitions(messages), 1);
  EXPECT_GE(due_in("task_msg_validation_M"), 14);
  EXPECT_LE(due_in("task_msg_validation_M"), 15);
  EXPECT_TRUE(has_logged("0 opm: Restore postponed message 'M' validation (in interval: 200 s)."));

  // Dismissing "e" also matches "E", cancels the task and clears all three records.
  engine_->dismiss_event("e");
  EXPECT_EQ(due_in("task_msg_validation_M"), INT64_MAX);
  for (unsigned id : {data_id::kPostponeTimeouts, data_id::kPostponeDue, data_id::kEventContext}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(stored(L"M", id).empty());
  }
}

// The stored due time of a postponement never precedes its event: an interval that takes
// it past the clock's range makes it the last time there is, which a restart still reads
// as far off.
TEST_F(Engine, ADueTimeNeverPrecedesTheEventAndPastTheClocksRangeIsNever) {
  struct Case {
    const char* interval;
    std::wstring due;  // empty: nothing postponed, the message is checked at once
  };
  // 0 stores nothing. 1 stores kNow + 1. Larger intervals, including ones beyond the unsigned
  // range and 1e300, stop at INT64_MAX.
  const Case cases[] = {
      {"0", L""},
      {"1", std::to_wstring(kNow + 1)},
      {"9223372036854775807", L"9223372036854775807"},
      {"18446744073709551615", L"9223372036854775807"},
      // Beyond the unsigned 64-bit range the reader gives a real: as far off as 2^64 - 1.
      {"18446744073709551616", L"9223372036854775807"},
      {"1e300", L"9223372036854775807"},
  };
  // Builds one message per case: Mi waits for event Ei with a single postpone interval taken from
  // case i.
  std::string messages;
  for (size_t i = 0; i < std::size(cases); ++i)
    messages += std::string(i ? "," : "") + R"({"id": "M)" + std::to_string(i) +
                R"(", "placement": "P", "constraints": {}, "options": {"triggerOption": {"eventOption": {"event": "E)" +
                std::to_string(i) + R"(", "postpone": [)" + cases[i].interval + "]}}}}";
  start_engine().set_campaign_definition_data(definitions("[" + messages + "]"), 1);
  // Each event is sent with a null context.
  for (size_t i = 0; i < std::size(cases); ++i) engine_->set_event("E" + std::to_string(i), Json::Value());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].interval);
    EXPECT_EQ(stored(L"M" + std::to_wstring(i), data_id::kPostponeDue), cases[i].due);
  }

  // After a restart, M0 has no task and M1 is due within a second. Each saturated due time is
  // scheduled more than 3153600000 s ahead, which is a century, yet below INT64_MAX.
  start_engine().set_campaign_definition_data(definitions("[" + messages + "]"), 1);
  EXPECT_EQ(due_in("task_msg_validation_M0"), INT64_MAX);
  EXPECT_LE(due_in("task_msg_validation_M1"), 1);
  constexpr int64_t kCenturies = 100LL * 365 * 24 * 3600;
  for (const char* task : {"task_msg_validation_M2", "task_msg_validation_M3", "task_msg_validation_M4",
                           "task_msg_validation_M5"}) {
    SCOPED_TRACE(task);
    EXPECT_GT(due_in(task), kCenturies);
    EXPECT_LT(due_in(task), INT64_MAX) << "still scheduled";
  }
}

TEST_F(Engine, TheNextPassIsScheduledForTheSmallerMinimumInEitherOrder) {
  // 23:10 local is 600 s after the clock's 23:00, 300 s after 23:05.
  const Json::Value timed =
      definitions(R"([{"id": "N", "placement": "P", "constraints": {"less": [{"variable": "time"}, "T23:10:00"]}}])");
  // With longer_first, the pass first waits 600 s, and a refresh at 23:05 shortens it to 300. In
  // the other order, 300 is scheduled first, and a refresh back at 23:00, whose own minimum is
  // 600, keeps the smaller 300.
  for (bool longer_first : {true, false}) {
    SCOPED_TRACE(longer_first);
    clock_->set(longer_first ? kNow : kNow + 300);
    auto& engine = start_engine();
    engine.set_campaign_definition_data(timed, 1);
    const int64_t first = longer_first ? 600 : 300;
    // The 2 s margin covers real time that passes before the check.
    EXPECT_GE(due_in("task_next_validation"), first - 2);
    EXPECT_LE(due_in("task_next_validation"), first);
    clock_->set(longer_first ? kNow + 300 : kNow);
    engine.refresh_validation();
    EXPECT_GE(due_in("task_next_validation"), 298);
    EXPECT_LE(due_in("task_next_validation"), 300);
  }
}

TEST_F(Engine, AMessageThatCannotBeValidatedKeepsItsState) {
  auto& engine = start_engine();
  engine.set_campaign_definition_data(definitions(R"([{"id": "V", "placement": "P", "constraints": {}}])"), 1);
  ASSERT_EQ(pulled(L"P"), std::vector<std::string>{"V"});
  // Version 2 drops "constraints". Validation fails, is logged, and V stays active as it was.
  engine.set_campaign_definition_data(definitions(R"([{"id": "V", "placement": "P"}])"), 2);
  EXPECT_TRUE(has_logged("7 validator: End validation. Invalid json data, constraints item."));
  EXPECT_EQ(pulled(L"P"), std::vector<std::string>{"V"});
}

TEST_F(Engine, OnlyTheOperationsThatCheckItRefuseAnUninitializedEngine) {
  // Built directly, without start_engine, so it has not been initialized.
  opm_test::test_engine engine(clock_, collector_, watcher_, reporter_);
  recording_handler handler;
  opm_test::recording_handler* refresh = &handler;
  struct placements_handler : tyk::opm::opm_placements_change_handler_intf {
    void on_placements_changed(const std::list<std::wstring>&) override {}
  } placements;
  const Json::Value none;
  std::vector<tyk::opm::msg_item> items;
  tyk::opm::placement_messages all;
  // Each call must throw the not-initialized error with its fixed text. The labels only tag the
  // trace.
  const std::vector<std::pair<const char*, std::function<void()>>> checked{
      {"1", [&] { engine.set_event("E", Json::Value()); }},
      {"2", [&] { engine.set_event("E", none); }},
      {"3", [&] { engine.set_event("E"); }},
      {"5", [&] { engine.messages_shown({L"A"}); }},
      {"6", [&] { engine.message_shown(L"A"); }},
      {"9", [&] { engine.pull_all_active_messages(all); }},
      {"10", [&] { engine.pull_active_messages(L"P", items); }},
      {"11", [&] { engine.refresh_validation(); }},
      {"12", [&] { engine.register_placement_callback(refresh, L"P"); }},
      {"13", [&] { engine.register_messages_callback(refresh); }},
      {"14", [&] { engine.register_placements_callback(&placements); }},
      {"15", [&] { engine.set_campaign_definition_data(none, 1); }},
      {"16", [&] { engine.set_campaign_definition_data(Json::Value(), 1); }},
      {"17", [&] { engine.set_campaign_definition_data(std::string("{}"), 1); }},
  };
  for (const auto& [operation, call] : checked) {
    SCOPED_TRACE(operation);
    try {
      call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const tyk::opm::exceptions::object_is_not_initialized_error& e) {
      EXPECT_STREQ(e.what(), "Object has not been initialized yet!");
    }
  }
  // These three calls do not check initialization.
  EXPECT_NO_THROW(engine.dismiss_event("E"));
  EXPECT_NO_THROW(engine.message_processed(L"A"));
  EXPECT_NO_THROW(engine.get_cookie_accessor());
  // A repeat checks nothing either: it refuses only the message it does not hold.
  try {
    // The call fails only because the engine does not hold "A".
    engine.message_repeat(L"A", 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The message 'A' is not available.");
  }
}

// Calls message_repeat from inside its own notification.
class repeating_handler : public recording_handler {
 public:
  explicit repeating_handler(tyk::opm::opm_base_intf& engine) : engine_(engine) {}
  void on_messages_changed(const std::vector<tyk::opm::msg_item>& messages, const std::wstring& placement) override {
    recording_handler::on_messages_changed(messages, placement);
    // Asks for each notified message to be shown again after 1 s, from inside the notification.
    for (const auto& item : messages) engine_.message_repeat(to_wide(item.message["id"].asString()), 1);
  }

 private:
  tyk::opm::opm_base_intf& engine_;
};

TEST_F(Engine, AHandlerMayRepeatAMessageFromInsideItsCall) {
  auto& engine = start_engine();
  repeating_handler handler(engine);
  auto token = engine.register_placement_callback(&handler, L"P");
  engine.set_campaign_definition_data(definitions(R"([{"id": "R", "placement": "P", "constraints": {}}])"), 1);
  // The pass notifies, the handler repeats, the delay task notifies again; its repeat
  // there finds the task running and is skipped.
  ASSERT_TRUE(handler.calls.wait_for(2));
  EXPECT_EQ(handler.calls.values(), (std::vector<std::string>{"P: R", "P: R"}));
  // The repeat requested inside the delay task finds that task still running and is skipped, which
  // is logged.
  EXPECT_TRUE(eventually([&] { return has_logged("0 opm: Task 'task_msg_delay_R' has been already scheduled, skip."); }));
  // Unregisters the handler while both the handler and the engine still exist.
  token.reset();
}

}  // namespace
