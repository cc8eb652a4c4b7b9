// The message validator's variables and next times on a fixed clock in India's zone
// (Monday 31 December 2029, 23:00 local, 17:30 UTC).
#include <mutex>

#include "engine_fixture.h"

namespace {

using opm_test::clocked_validator;
using opm_test::fixed_clock;
namespace data_id = tyk::opm::data_id;

// The next time reported when nothing will change the rule's outcome.
constexpr int64_t kNever = INT64_MAX;
// One day in milliseconds, the unit of next times.
constexpr int64_t kDay = 86400000;

// Notes which cookie getter was asked for what.
class recording_cookies final : public tyk::opm::cookie_accessor_intf {
 public:
  void set_product_cookie(const std::string&, const Json::Value&, std::optional<int64_t>) override {}
  void set_cookie(const std::string&, const Json::Value&, std::optional<int64_t>) override {}
  Json::Value get_product_cookie(const std::wstring& product, const std::string& name) override {
    asked.push_back(to_narrow(product) + "." + name);
    // Fixed answers ("product", "global", ages 30 and 20) show which getter served a variable.
    return "product";
  }
  Json::Value get_cookie(const std::string& name) override {
    asked.push_back(name);
    return "global";
  }
  bool get_product_cookie_age(const std::wstring& product, const std::string& name, uint64_t& age) override {
    asked.push_back("age " + to_narrow(product) + "." + name);
    age = 30;
    return true;
  }
  bool get_cookie_age(const std::string& name, uint64_t& age) override {
    asked.push_back("age " + name);
    age = 20;
    return true;
  }
  void delete_product_cookies() override {}
  void delete_product_cookie(const std::string&) override {}
  void delete_cookie(const std::string&) override {}
  // Each getter call in order, product-scoped ones as "product.name", age queries prefixed with
  // "age ".
  std::vector<std::string> asked;
};

class Validator : public opm_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    state_ = tyk::opm::state_accessor::factory().create(L"zentu_kq", nullptr);
    // The validator runs on the fixture's fixed clock and must be started before validate is
    // called.
    validator_ = std::make_shared<clocked_validator>(clock_, events_, state_, collector_, cookies_);
    validator_->start();
  }
  // (result, next time) of a rule for message "m".
  std::pair<bool, int64_t> check(const std::string& constraints) {
    Json::Value message;
    message["id"] = "m";
    message["constraints"] = kq::testing::json(constraints);
    int64_t next = 0;
    std::string reason;
    // next receives milliseconds until the rule's outcome may change, or kNever.
    bool result = validator_->validate(message, L"m", &next, &reason);
    return {result, next};
  }

  std::mutex guard_;
  // guard_ is declared before events_, so the mutex exists when events_ is built with a reference
  // to it.
  tyk::opm::engine_event_state events_{L"zentu_kq", {}, {}, guard_};
  std::shared_ptr<tyk::opm::state_accessor_intf> state_;
  std::shared_ptr<recording_cookies> cookies_ = std::make_shared<recording_cookies>();
  std::shared_ptr<clocked_validator> validator_;
};

TEST_F(Validator, VariablesOfTheClockAndTheDisplaysGiveTheirValuesAndNextTimes) {
  struct Case {
    const char* rule;
    // For example, 18 * 3600 means 18 h before 17:30 UTC, which is 23:30 UTC of the day before.
    int64_t last_display;  // seconds before now; -1: never shown
    // The count of today's displays; at 18 h ago it belongs to the previous UTC day, so
    // count_per_day reads 0.
    unsigned shown_today;  // data id 104 when shown
    bool result;
    // Milliseconds from now: T08:00 at 23:00 local is 9 h ahead, 32400000; 1 December 2030 is 1 h
    // to New Year plus 334 days; an interval of 60 minutes with the last display 10 minutes ago
    // leaves 50 minutes, 3000000.
    int64_t next;
  } cases[] = {
      // 2030-01-01 00:00 local is an hour ahead; a date behind gives nothing.
      {R"({"great": [{"variable": "date"}, "2030-01-01T00:00:00"]})", -1, 0, false, 3600000},
      {R"({"less": [{"variable": "date"}, "2029-01-01T00:00:00"]})", -1, 0, false, kNever},
      {R"({"less": [{"variable": "time"}, "T23:30:00"]})", -1, 0, true, 1800000},
      // 08:00 has passed: the same time tomorrow; the clock's own time too.
      {R"({"less": [{"variable": "time"}, "T08:00:00"]})", -1, 0, false, 32400000},
      {R"({"equal": [{"variable": "time"}, "T23:00:00"]})", -1, 0, true, kDay},
      {R"({"equal": [{"variable": "day_of_week"}, "Mo"]})", -1, 0, true, 7 * kDay},
      {R"({"equal": [{"variable": "day_of_week"}, "wE"]})", -1, 0, false, 2 * kDay},
      {R"({"equal": [{"variable": "day_of_week"}, "Monday"]})", -1, 0, false, kNever},
      {R"({"equal": [{"variable": "day_in_month"}, 31]})", -1, 0, true, 31 * kDay},
      {R"({"equal": [{"variable": "day_in_month"}, 1]})", -1, 0, false, kDay},
      {R"({"equal": [{"variable": "day_in_month"}, 0]})", -1, 0, false, kNever},
      // The month itself: 1 December of the next year.
      {R"({"equal": [{"variable": "month_in_year"}, 12]})", -1, 0, true, 334 * kDay + 3600000},
      {R"({"equal": [{"variable": "month_in_year"}, 1]})", -1, 0, false, 3600000},
      {R"({"equal": [{"variable": "month_in_year"}, 13]})", -1, 0, false, kNever},
      // Never shown: the literal itself, a whole interval ahead.
      {R"({"equal": [{"variable": "repeat_interval"}, 60]})", -1, 0, true, 3600000},
      {R"({"equal": [{"variable": "repeat_interval"}, 10]})", 600, 1, true, 600000},
      {R"({"less": [{"variable": "repeat_interval"}, 60]})", 600, 1, true, 3000000},
      {R"({"equal": [{"variable": "repeat_interval"}, "x"]})", 600, 1, false, kNever},
      {R"({"equal": [{"variable": "count_per_day"}, 3]})", 3600, 3, true, kNever},
      // Yesterday's count (UTC) no longer counts.
      {R"({"equal": [{"variable": "count_per_day"}, 0]})", 18 * 3600, 3, true, kNever},
      {R"({"equal": [{"variable": "count_per_day"}, 0]})", -1, 0, true, kNever},
      {R"({"equal": [{"variable": "repeat_count"}, 4]})", 60, 1, true, kNever},
      // The smaller of two candidates.
      {R"({"and": [{"less": [{"variable": "time"}, "T23:30:00"]}, {"great": [{"variable": "date"}, "2030-01-01T00:00:00"]}]})",
       -1, 0, false, 1800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // State is cleared for all messages between cases, so no display values carry over.
    state_->retain_messages({});
    if (c.last_display >= 0) {
      state_->set_value(L"m", data_id::kLastDisplay, std::to_wstring(kNow - c.last_display), false);
      state_->set_value(L"m", data_id::kShownToday, std::to_wstring(c.shown_today), false);
      // The display count, which repeat_count reads: 4.
      state_->set_value(L"m", data_id::kDisplayCount, L"4", false);
    }
    auto [result, next] = check(c.rule);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(next, c.next);
  }
  // The literals "Monday", 0, 13 and "x" each log their range or format error.
  EXPECT_TRUE(has_logged("7 validator: The day of week has been set out of the allowed range [0-6]!"));
  EXPECT_TRUE(has_logged("7 validator: The day in month has been set out of the allowed range [1-31]!"));
  EXPECT_TRUE(has_logged("7 validator: The month in year has been set out of the allowed range [1-12]!"));
  EXPECT_TRUE(has_logged("7 validator: Bad format of repeat interval time!"));
}

TEST_F(Validator, EventsCookiesEventDataAndFactsComeFromTheirSources) {
  // The collector's facts supply variables that are not clock, event or cookie ones.
  collector_->facts["browser.default"] = "firefox";
  // Not while no event is processed; the literal's event then names the message.
  EXPECT_FALSE(check(R"({"equal": [{"variable": "event"}, "Logon"]})").first);
  ASSERT_EQ(events_.events.count("logon"), 1u);
  EXPECT_FALSE(events_.events["logon"].messages.at(L"m"));
  // The current event is matched against the literal and the lowercase entry regardless of case.
  events_.current_event = "LOGON";
  events_.events["logon"].context = kq::testing::json(R"({"a": {"b": [5, 6]}})");
  EXPECT_TRUE(check(R"({"equal": [{"variable": "event"}, "Logon"]})").first);
  // event_data_path reads the path inside the current event's context; b[1] is 6.
  EXPECT_TRUE(check(R"({"equal": [{"variable": "event_data_path.a.b[1]"}, 6]})").first);
  // The uppercase name reads the same context.
  EXPECT_TRUE(check(R"({"equal": [{"variable": "JSON_EVENT_ROUT_DATA_PATH.a.b[0]"}, 5]})").first);
  EXPECT_FALSE(check(R"({"equal": [{"variable": "event_data_path.a.c"}, 5]})").first);
  EXPECT_TRUE(has_logged("5 validator: Missing node for OPM variable 'a.c'."));
  EXPECT_TRUE(check(R"({"equal": [{"variable": "browser.default"}, "firefox"]})").first);

  EXPECT_TRUE(check(R"({"equal": [{"variable": "cookie.seen"}, "global"]})").first);
  EXPECT_TRUE(check(R"({"equal": [{"variable": "zentu_kq.cookie.seen"}, "product"]})").first);
  // cookie_last_updated_value reads a cookie's age: the global one is 20.
  EXPECT_TRUE(check(R"({"equal": [{"variable": "cookie_last_updated_value.seen"}, 20]})").first);
  EXPECT_TRUE(check(R"({"equal": [{"variable": "zentu_kq.cookie_last_updated_value.seen"}, 30]})").first);
  // Not a cookie name: a fact nobody supplies.
  EXPECT_FALSE(check(R"({"equal": [{"variable": "cookie.seen!"}, "global"]})").first);
  // One getter call for each valid cookie variable, and none for the invalid name.
  EXPECT_EQ(cookies_->asked,
            (std::vector<std::string>{"seen", "zentu_kq.seen", "age seen", "age zentu_kq.seen"}));
}

TEST_F(Validator, AMessageWithoutAnObjectRuleIsAnError) {
  // No constraints at all, and constraints given as an array.
  for (const char* message : {R"({"id": "m"})", R"({"id": "m", "constraints": [1]})"}) {
    SCOPED_TRACE(message);
    int64_t next = 0;
    EXPECT_THROW(validator_->validate(kq::testing::json(message), L"m", &next, nullptr),
                 tyk::opm::exceptions::parse_json_error);
  }
  // Each invalid message logs the end of validation once.
  EXPECT_EQ(logged_count("7 validator: End validation. Invalid json data, constraints item."), 2u);
  // An empty object rule passes.
  EXPECT_TRUE(check("{}").first);
}

}  // namespace
