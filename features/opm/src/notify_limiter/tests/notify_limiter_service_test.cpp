// The notify limiter in one process: time limits from the rules and the state,
// reservations in two steps, invalid requests, rules of each version, state documents of
// other shapes, and the machine's faults (no vendor folder, a denied key, a corrupt
// value).
#include <filesystem>

#include "event_routing/errors.h"
#include "kq/testing/error_of.h"
#include "kq/testing/eventually.h"
#include "notify_limiter_fixture.h"

namespace {

using kq::testing::eventually;
using notify_limiter_test::kLockFile;
using notify_limiter_test::kStart;
using notify_limiter_test::NotifyLimiterTest;
using notify_limiter_test::reply;

constexpr char kRules[] = R"({"version": 2, "elements": [{"id": "x", "time_limit": 3600}, {"id": "y", "time_limit": 3600}]})";

class Limiter : public NotifyLimiterTest {
 protected:
  void SetUp() override {
    NotifyLimiterTest::SetUp();
    start_service();
  }
  // Offsets count from kStart and do not add up, so at(3000) after at(3600) moves the clock back
  // by 600 seconds; the first test uses this to put a recorded show "later" than now.
  void at(int64_t seconds) { clock_->now_ = kStart + seconds; }
  // The answer of a plain reserve of one id, which must not fail.
  bool reserve(const std::string& name) {
    // Any error in the reply fails the test here. The answer is read from is_reserve, so a reply
    // without that member reads as false.
    reply answer = request("notify_limiter.reserve", id(name));
    EXPECT_TRUE(answer.error.isNull()) << answer.error;
    return answer.result["is_reserve"].asBool();
  }
  uint64_t time_limit(const std::string& name) {
    // The number comes from the service's own get_time_limit answer. An id without any limit and a
    // reply without the member both read as 0.
    return request("notify_limiter.get_time_limit", id(name)).result["time_limit"].asUInt64();
  }
  // The stored state's entry of the id, as written; null when there is none.
  static Json::Value stored_entry(const std::string& name, const char* member = "elements") {
    // It matches on the exact id, so unlike the service it is case-sensitive. It returns the first
    // match only, which lets a test see a duplicate that a second entry would hide. The member
    // argument selects the list to search, for example "placements" in a version-1 document.
    Json::Value state = stored_state();
    for (const Json::Value& entry : state[member])
      if (entry["id"] == name) return entry;
    return Json::Value();
  }
  static Json::Value entry(const std::string& name, const char* member, int64_t value) {
    // It builds an expected entry in the shape the service writes: entry("x", "last_time", kStart
    // + 7200) gives {"id":"x","last_time":kStart+7200}. Comparing whole entries also checks that
    // no other member, such as last_attempt, is left behind.
    Json::Value made;
    made["id"] = name;
    made[member] = Json::Int64(value);
    return made;
  }
};

TEST_F(Limiter, AReserveRecordsTheShowAndTheTimeLimitOfTheRulesHoldsWithoutRegardToCase) {
  // The rules are loaded before the first request, so "x" and "y" have a limit of 3600 seconds
  // from the start.
  service_->set_initial_cfg_data(kRules);
  reply first = request("notify_limiter.reserve", id("x"));
  EXPECT_EQ(first.result, is_reserve(true));
  EXPECT_TRUE(first.error.isNull());
  // The clock has not moved yet, so the first show is stored as the starting time.
  EXPECT_EQ(stored_text(), R"({"elements":[{"id":"x","last_time":1700000000}],"version":2})");
  EXPECT_TRUE(has_logged("0 nl_svc: First reservation of element with time limit '3600's, id: 'x'."));
  EXPECT_TRUE(has_logged("2 nl_svc: Reserve action was acknowledged ('x')."));

  struct Step {
    int64_t at;
    const char* id;
    bool answer;
  };
  // Trace: "x" was shown at +0, so at +3599 the difference of 3599 is below 3600 and the request
  // is refused. "X" at +3600 reaches the limit and records a show at +3600, after which "x" at
  // +3600 has a difference of 0. At +3000 the difference is -600 and is refused. At +7199 the
  // difference is 3599 (refused) and at +7200 it is 3600 (passes).
  const Step steps[] = {
      {3599, "x", false}, {3599, "X", false},                    // the same id
      {3599, "xx", true}, {3599, "xx", true},                    // no time limit: always
      {3600, "X", true},  {3600, "x", false},                    // the show of "X" counts for "x"
      {3000, "x", false},                                        // a show "later" than now
      {3600 + 3599, "x", false}, {3600 + 3600, "x", true},
  };
  // The steps must run in order, because each passing step moves the last show that the later
  // steps measure against.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.id) + " at +" + std::to_string(step.at));
    at(step.at);
    EXPECT_EQ(reserve(step.id), step.answer);
  }
  EXPECT_TRUE(has_logged(
      "0 nl_svc: Time difference is equal to '3599's, last show time: '2023-11-14 22:13:20 +0000', time limit: "
      "'3600's, id: 'x')."));
  // The negative difference is logged as -600 and refused; it does not wrap around to a large
  // unsigned value that would pass.
  EXPECT_TRUE(has_logged("0 nl_svc: Time difference is equal to '-600's, last show time: '2023-11-14 23:13:20 +0000', "
                         "time limit: '3600's, id: 'x')."));
  EXPECT_TRUE(has_logged("0 nl_svc: The time limit is not specified (xx)."));
  EXPECT_TRUE(has_logged("2 nl_svc: Reserve action was not acknowledged ('x')."));
  // The show made through "X" updated the single entry, which keeps the spelling of the request
  // that created it.
  EXPECT_EQ(stored_entry("x"), entry("x", "last_time", kStart + 7200)) << "one entry, named as it was first written";
  EXPECT_EQ(stored_entry("xx"), entry("xx", "last_time", kStart + 3599));

  // A list passes only whole: "xx" would pass, "x" does not, and neither is recorded.
  Json::Value list;
  list["ids"].append("xx");
  list["ids"].append("x");
  // At +7201, "x" was last shown at +7200, so its difference of 1 refuses the whole list. "xx" has
  // no limit and would pass on its own.
  at(7201);
  EXPECT_EQ(request("notify_limiter.reserve", list).result, is_reserve(false));
  EXPECT_TRUE(has_logged("2 nl_svc: The element id 'x' can not be reserved."));
  EXPECT_FALSE(has_logged("2 nl_svc: The element id 'xx' can not be reserved."));
  // The refused list leaves the last_time of "xx" at +3599 unchanged.
  EXPECT_EQ(stored_entry("xx"), entry("xx", "last_time", kStart + 3599));
  EXPECT_TRUE(has_logged("2 nl_svc: Reserve action was not acknowledged ('xx,x')."));
}

TEST_F(Limiter, AReservationInTwoStepsBlocksTheIdForFiveMinutesUntilItEnds) {
  service_->set_initial_cfg_data(kRules);
  Json::Value begin;
  begin["ids"].append("x");
  // A begin with a list records last_attempt at the current time and no last_time.
  EXPECT_EQ(request("notify_limiter.reserve_with_confirm_begin", begin).result, is_reserve(true));
  EXPECT_EQ(stored_entry("x"), entry("x", "last_attempt", kStart));

  at(100);
  EXPECT_FALSE(reserve("x"));
  EXPECT_TRUE(has_logged(
      "0 nl_svc: The reservation of NL id has not been finished yet, it can not be locked again at this time."));
  // The attempt was made at +0, so an attempt age of 300 still blocks the id. Only at 301 does the
  // check of age against 300 let it pass, as the log line below shows.
  at(300);
  EXPECT_FALSE(reserve("x")) << "300 seconds still block";
  at(301);
  EXPECT_TRUE(reserve("x"));
  EXPECT_TRUE(has_logged(
      "5 nl_svc: This id can be reserved because the last confirmation state was missed (time difference '301's >= "
      "'300's)."));
  // The attempt no longer blocks after 300 seconds, and "x" has no earlier show for its
  // 3600-second limit to measure against.
  EXPECT_EQ(stored_entry("x"), entry("x", "last_time", kStart + 301)) << "the show drops the attempt";

  // A single id only passes the check: nothing is recorded.
  std::string before = stored_text();
  // Given as "id" rather than "ids", the begin only runs the check, so the stored bytes stay the
  // same.
  EXPECT_EQ(request("notify_limiter.reserve_with_confirm_begin", id("y")).result, is_reserve(true));
  EXPECT_EQ(stored_text(), before);

  // The end: true records the show, false drops the attempt and keeps the last show.
  Json::Value end = id("y");
  end["confirm_result"] = true;
  // An end with true records a show at the current clock (+301), even though no attempt was stored
  // for "y". The reply carries no result.
  reply confirmed = request("notify_limiter.reserve_with_confirm_end", end);
  EXPECT_TRUE(confirmed.result.isNull());
  EXPECT_TRUE(confirmed.error.isNull());
  EXPECT_EQ(stored_entry("y"), entry("y", "last_time", kStart + 301));
  EXPECT_TRUE(has_logged("0 nl_svc: Reserve_with_confirm_end action called (id:'y', confirmation state:'true')."));

  // At +3901 both ids are exactly 3600 seconds past their shows at +301, so the begin for both
  // passes and records attempts.
  at(301 + 3600);
  Json::Value both;
  both["ids"].append("x");
  both["ids"].append("y");
  EXPECT_EQ(request("notify_limiter.reserve_with_confirm_begin", both).result, is_reserve(true));
  EXPECT_TRUE(has_logged("0 nl_svc: Reserve_with_confirm_begin action called (ids:'x,y')."));
  both["confirm_result"] = false;
  // An end with false drops both attempts, and the last_time values stay at +301.
  EXPECT_TRUE(request("notify_limiter.reserve_with_confirm_end", both).error.isNull());
  EXPECT_EQ(stored_entry("x"), entry("x", "last_time", kStart + 301));
  EXPECT_EQ(stored_entry("y"), entry("y", "last_time", kStart + 301));
  // "y" is still 3600 seconds past +301 and has no attempt blocking it.
  EXPECT_TRUE(reserve("y")) << "no attempt left, the time limit has passed";

  // An end for an id without an entry changes nothing.
  before = stored_text();
  Json::Value stranger = id("nobody");
  stranger["confirm_result"] = false;
  EXPECT_TRUE(request("notify_limiter.reserve_with_confirm_end", stranger).error.isNull());
  EXPECT_EQ(stored_text(), before);
}

TEST_F(Limiter, InvalidParametersAnswerInvalidDataAndChangeNothing) {
  struct Case {
    const char* request;
    const char* params;
    Json::Value result;
    const char* description;  // of error 13; null when the request passes
  };
  // The wrong shapes per request are: a missing, non-string or empty id or list; a list given as a
  // string; a top-level array; a missing or non-boolean confirm_result; and time limits that are
  // negative, fractional and negative, 2^64 (one past the unsigned range), a string, or given
  // without an id.
  const Case cases[] = {
      {"reserve", R"({})", Json::Value(), "Reserve action - invalid data"},
      {"reserve", R"({"id": 5})", Json::Value(), "Reserve action - invalid data"},
      {"reserve", R"({"ids": []})", Json::Value(), "Reserve action - invalid data"},
      {"reserve", R"({"ids": "x"})", Json::Value(), "Reserve action - invalid data"},
      {"reserve", R"(["x"])", Json::Value(), "Reserve action - invalid data"},
      {"reserve_with_confirm_begin", R"({"id": null})", Json::Value(), "Reserve_with_confirm_begin action - invalid data"},
      {"reserve_with_confirm_end", R"({"id": "x"})", Json::Value(), "Reserve_with_confirm_end - invalid data"},
      {"reserve_with_confirm_end", R"({"id": "x", "confirm_result": 1})", Json::Value(),
       "Reserve_with_confirm_end - invalid data"},
      {"reserve_with_confirm_end", R"({"confirm_result": true})", Json::Value(), "Reserve_with_confirm_end - invalid data"},
      {"set_time_limit", R"({"id": "x", "time_limit": -1})", Json::Value(), "Set time limit - invalid data"},
      {"set_time_limit", R"({"id": "x", "time_limit": -0.5})", Json::Value(), "Set time limit - invalid data"},
      {"set_time_limit", R"({"id": "x", "time_limit": 18446744073709551616})", Json::Value(),
       "Set time limit - invalid data"},
      {"set_time_limit", R"({"id": "x", "time_limit": "10"})", Json::Value(), "Set time limit - invalid data"},
      {"set_time_limit", R"({"time_limit": 10})", Json::Value(), "Set time limit - invalid data"},
      {"get_time_limit", R"({"id": ["x"]})", Json::Value(), "Get time limit - invalid data"},
      {"enable", R"({"enable": 0})", Json::Value(), "Enable - invalid data"},
      {"enable", R"({})", Json::Value(), "Enable - invalid data"},
  };
  // The stored bytes are captured once, and every case must leave them exactly as they were.
  std::string stored = stored_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.params);
    reply answer = request(std::string("notify_limiter.") + c.request, kq::testing::json(c.params));
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.error, error_of(ERROR_INVALID_DATA, c.description));
    EXPECT_EQ(stored_bytes(), stored);
  }

  // An empty list begins nothing and passes; the (empty) state is still written.
  EXPECT_EQ(request("notify_limiter.reserve_with_confirm_begin", kq::testing::json(R"({"ids": []})")).result,
            is_reserve(true));
  // The begin with an empty list still writes the state, so the document appears with an empty
  // elements list and version 2.
  EXPECT_EQ(stored_text(), R"({"elements":[],"version":2})");

  // "id" wins over "ids".
  EXPECT_EQ(request("notify_limiter.reserve", kq::testing::json(R"({"id": "one", "ids": ["two"]})")).result,
            is_reserve(true));
  // Only "one" was reserved, so "two" gets no entry.
  EXPECT_TRUE(stored_entry("two").isNull());

  // An element that is no string: the routing layer's exception reply, nothing recorded,
  // and the lock file free again for the next request.
  stored = stored_bytes();
  // A non-string element makes the reply an exception from the routing layer instead of an
  // invalid-data error.
  reply broken = request("notify_limiter.reserve", kq::testing::json(R"({"ids": ["a", 5]})"));
  EXPECT_TRUE(broken.result.isNull());
  EXPECT_EQ(broken.error["exception"]["errorMessage"], "Serialize Id list is invalid (it is not string type).")
      << broken.error;
  EXPECT_EQ(stored_bytes(), stored);
  // This second reservation can only complete if the failed request let go of the lock file; came
  // waits a bounded time for it.
  auto next = request_in_background("notify_limiter.reserve", id("after"));
  ASSERT_TRUE(came(next)) << "the lock file was not released";
  EXPECT_EQ(next.get().result, is_reserve(true));
}

TEST_F(Limiter, AnOwnTimeLimitOfTheStateWinsOverTheRulesUpToTheUnsignedRange) {
  service_->set_initial_cfg_data(kRules);
  struct Case {
    const char* id;
    const char* time_limit;  // JSON
    uint64_t stored;
  };
  // Trace: 12.7 is stored as 12 because the fraction is cut off, 0 is kept as a limit of 0, and
  // 2^64-1 is the largest value accepted (2^64 is refused in the previous test).
  const Case cases[] = {
      {"x", "10", 10},
      {"cut", "12.7", 12},
      {"zero", "0", 0},
      {"largest", "18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Json::Value params = id(c.id);
    params["time_limit"] = kq::testing::json(c.time_limit);
    reply answer = request("notify_limiter.set_time_limit", params);
    EXPECT_TRUE(answer.result.isNull());
    EXPECT_TRUE(answer.error.isNull()) << answer.error;
    EXPECT_EQ(time_limit(c.id), c.stored);
    // The own limit is written into the stored state entry for the id, next to any show record.
    EXPECT_EQ(stored_entry(c.id)["time_limit"].asUInt64(), c.stored) << "kept in the shared state";
  }
  EXPECT_EQ(time_limit("y"), 3600u) << "from the rules";
  // An id that is neither in the rules nor in the state gets 0, and the lookup is logged.
  EXPECT_EQ(time_limit("unknown"), 0u);
  EXPECT_TRUE(has_logged("0 nl_svc: Time limit is not specified for id:'unknown'."));
  EXPECT_TRUE(has_logged("0 nl_svc: Set time limit action called (id:'cut', time limit: '12's)."));

  // The show is at +10, the last clock set in the loop above. At +9 the check is refused, and at
  // +10 it passes.
  EXPECT_TRUE(reserve("x"));
  at(9);
  EXPECT_FALSE(reserve("x"));
  at(10);
  EXPECT_TRUE(reserve("x")) << "10 s of the state, not 3600 of the rules";
  // A limit beyond the signed range is never reached, not always.
  EXPECT_TRUE(reserve("largest"));
  // From the show at +10 the difference is 3999999990, far below 2^64-1, so the request is
  // refused.
  at(4000000000);
  EXPECT_FALSE(reserve("largest"));
}

TEST_F(Limiter, RulesOfEachVersion) {
  struct Case {
    const char* rules;
    const char* id;
    uint64_t time_limit;
  };
  // Trace: version 1 reads only "placements". Version 2 matches ids without regard to case ("E"
  // finds "e") but not by prefix ("ee"). With a duplicate id, the first entry, which has no limit,
  // decides. Version 0 is accepted with no limits. A comment in the text is allowed. {} and [] are
  // accepted with no limits.
  const Case cases[] = {
      {R"({"version": 1, "placements": [{"id": "p", "time_limit": 60}]})", "p", 60},
      {R"({"version": 1, "elements": [{"id": "p", "time_limit": 60}]})", "p", 0},
      {R"({"version": 2, "elements": [{"id": "e", "time_limit": 86400}]})", "E", 86400},
      {R"({"version": 2, "elements": [{"id": "e", "time_limit": 86400}]})", "ee", 0},
      {R"({"version": 2, "elements": [{"id": "e"}, {"id": "e", "time_limit": 5}]})", "e", 0},  // the first entry
      {R"({"version": 0, "elements": [{"id": "e", "time_limit": 5}]})", "e", 0},
      {R"(/* default */ {"version": 2, "elements": [{"id": "c", "time_limit": 7}]})", "c", 7},
      {R"({})", "e", 0},
      {R"([])", "e", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // Each call replaces the rules of the previous case.
    service_->set_initial_cfg_data(c.rules);
    EXPECT_EQ(time_limit(c.id), c.time_limit);
  }

  // Refused rules leave the ones before.
  service_->set_initial_cfg_data(R"({"version": 2, "elements": [{"id": "x", "time_limit": 3600}]})");
  struct Refused {
    const char* rules;
    const char* message;
    const char* line;
  };
  // The cases are: version 3; a missing version; a document that is a string; and cut-off text,
  // whose parser message begins with its position.
  const Refused refused[] = {
      {R"({"version": 3, "elements": []})", "Configuration json is not valid.", "7 nl_cfg: Configuration json is not valid."},
      {R"({"elements": []})", "Configuration json is not valid.", "7 nl_cfg: Configuration json is not valid."},
      {R"("x")", "Configuration json is not valid.", "7 nl_cfg: Configuration json is not valid."},
      {R"({"version": 2,)", "* Line 1, Column 15\n", "7 nl_cfg: Fail to parse default NL cfg '* Line 1, Column 15"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.rules);
    // The thrown message must start with the expected text: rfind at position 0 returns 0 only for
    // a prefix.
    EXPECT_EQ(kq::testing::error_of([&] { service_->set_initial_cfg_data(r.rules); }).rfind(r.message, 0), 0u);
    EXPECT_NE(file_content(opm_test::kLogFile).find(r.line), std::string::npos);
    // After each refusal the rules loaded before still apply.
    EXPECT_EQ(time_limit("x"), 3600u);
  }

  service_->set_initial_cfg_data(R"({"version": 2, "elements": [{"id": "x", "time_limit": 3600}]})");
  // Text that gives the same definition again is detected and skipped.
  EXPECT_TRUE(has_logged("0 nl_cfg: Same NL definition, skip."));

  // The event's document takes the place of the text's, and a refused one changes nothing.
  tyk::event_routing::RaiseJsonEvent("notify_limiter.set_cfg_data",
                                     kq::testing::json(R"({"version": 2, "elements": [{"id": "x", "time_limit": 60}]})"),
                                     {});
  // The event is handled asynchronously, so the test polls until the new limit of 60 shows up.
  ASSERT_TRUE(eventually([&] { return time_limit("x") == 60; }));
  EXPECT_TRUE(has_logged(
      R"(2 nl_cfg: Set initial configuration action '{"elements":[{"id":"x","time_limit":60}],"version":2}' called.)"));
  tyk::event_routing::RaiseJsonEvent("notify_limiter.set_cfg_data", kq::testing::json(R"({"version": 3})"), {});
  // The count of 4 is the three refused documents above with "not valid" plus this event. The
  // parse-error case logs a different line.
  ASSERT_TRUE(eventually([&] { return logged_count("7 nl_cfg: Configuration json is not valid.") == 4; }));
  EXPECT_EQ(time_limit("x"), 60u);

  // The empty text: no rules any more; an own limit of the state stays.
  EXPECT_TRUE(request("notify_limiter.set_time_limit", kq::testing::json(R"({"id": "own", "time_limit": 100})"))
                  .error.isNull());
  // Empty text removes the rules without being refused.
  service_->set_initial_cfg_data("");
  EXPECT_TRUE(has_logged("5 nl_cfg: No configuration data - all reserve requests will be rejected."));
  EXPECT_EQ(time_limit("x"), 0u);
  // "x" has lost its rules limit, so it passes twice in a row. The own limit of "own" comes from
  // the state and stays at 100.
  EXPECT_TRUE(reserve("x"));
  EXPECT_TRUE(reserve("x"));
  EXPECT_EQ(time_limit("own"), 100u);
}

TEST_F(Limiter, StateDocumentsOfOtherVersionsAndShapes) {
  service_->set_initial_cfg_data(kRules);
  // Version 1 keeps its entries under "placements": a new one goes there too, so that
  // it is found again.
  write_state(R"({"version": 1, "placements": [{"id": "x", "last_time": 1700000000}]})");
  // The refusal shows that the reservation reads the written show at the current time, giving a
  // difference of 0.
  EXPECT_FALSE(reserve("x")) << "read again once the lock file is held";
  EXPECT_TRUE(reserve("y"));
  EXPECT_FALSE(reserve("y"));
  // The new "y" entry is appended under "placements", and the document keeps version 1.
  EXPECT_EQ(stored_text(),
            R"({"placements":[{"id":"x","last_time":1700000000},{"id":"y","last_time":1700000000}],"version":1})");

  // A show record drops "acknowledge" and "last_attempt".
  write_state(R"({"version": 2, "elements": [{"id": "x", "acknowledge": 1, "last_attempt": 5, "last_time": 1}]})");
  Json::Value end = id("x");
  end["confirm_result"] = true;
  // The end with true rewrites the entry with only the current show time, replacing last_time 1
  // and dropping the other two members.
  EXPECT_TRUE(request("notify_limiter.reserve_with_confirm_end", end).error.isNull());
  EXPECT_EQ(stored_text(), R"({"elements":[{"id":"x","last_time":1700000000}],"version":2})");

  // A version this program does not know, read at start: it starts anew, keeping the
  // switch.
  service_.reset();
  // A document of unknown version 5 is written while no service is running.
  write_state(R"({"version": 5, "enable": false, "entries": {"x": 1}})");
  start_service();
  EXPECT_EQ(request("notify_limiter.is_enable", Json::Value()).result["enable"], false);
  EXPECT_TRUE(request("notify_limiter.set_time_limit", kq::testing::json(R"({"id": "c", "time_limit": 100})"))
                  .error.isNull());
  // The next write uses version 2 with only the new entry, and the disabled switch is carried
  // over.
  EXPECT_EQ(stored_text(), R"({"elements":[{"id":"c","time_limit":100}],"enable":false,"version":2})");
}

TEST_F(Limiter, DestroyingTheServiceEndsItsRequestsAndLeavesTheLockFile) {
  EXPECT_TRUE(reserve("x"));
  // The first locking request creates the lock file.
  EXPECT_TRUE(std::filesystem::exists(host(kLockFile)));
  service_.reset();
  EXPECT_TRUE(std::filesystem::exists(host(kLockFile))) << "the machine's lock file stays";
  Json::Value result, error;
  // After the service is destroyed no one answers the request, and the routing layer throws.
  EXPECT_THROW(tyk::event_routing::SendJsonRequest("notify_limiter.reserve", id("x"), result, error, {}),
               tyk::event_routing::request_was_not_processed);
}

// The machine's faults.

TEST_F(Limiter, WithoutTheVendorFolderEveryRequestThatLocksFailsAndTheOthersWork) {
  service_.reset();
  // The vendor folder is removed while the service is down, so the service starts without it.
  ASSERT_TRUE(std::filesystem::remove_all(host(L"C:\\ProgramData\\Zentu Software")) > 0);
  start_service();
  EXPECT_TRUE(has_logged("7 nl_svc: This path 'C:\\ProgramData\\Zentu Software' does not exist!"));
  EXPECT_FALSE(std::filesystem::exists(host(L"C:\\ProgramData\\Zentu Software"))) << "not made";
  // The code of the failed open of the lock file: its path is empty.
  HANDLE none = CreateFileW(L"", FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  // The code is read straight after CreateFileW, before any other call can replace it. This is the
  // code the service's failed open is expected to report.
  DWORD open_error = GetLastError();
  ASSERT_EQ(none, INVALID_HANDLE_VALUE);
  ASSERT_NE(open_error, 0u);

  struct Case {
    const char* request;
    const char* params;
    const char* description;
  };
  // Every request that takes the lock file is listed here, and each one reports its own
  // description with the same code.
  const Case cases[] = {
      {"reserve", R"({"id": "x"})", "Reserve available - lock storage fail"},
      {"reserve", R"({})", "Reserve available - lock storage fail"},  // the lock comes first
      {"reserve_with_confirm_begin", R"({"ids": ["x"]})", "Reserve_with_confirm_begin - lock storage fail"},
      {"reserve_with_confirm_end", R"({"id": "x", "confirm_result": true})", "Reserve_with_confirm_end - lock storage fail"},
      {"set_time_limit", R"({"id": "x", "time_limit": 5})", "Set time limit - lock storage fail"},
      {"enable", R"({"enable": false})", "Enable - lock storage fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    reply answer = request(std::string("notify_limiter.") + c.request, kq::testing::json(c.params));
    EXPECT_TRUE(answer.result.isNull());
    EXPECT_EQ(answer.error, error_of(open_error, c.description));
  }
  // None of the failed requests wrote anything.
  EXPECT_EQ(stored_bytes(), "(none)");
  // is_enable and get_time_limit answer without the lock, so they still work and give the
  // defaults.
  EXPECT_EQ(request("notify_limiter.is_enable", Json::Value()).result["enable"], true);
  EXPECT_EQ(time_limit("x"), 0u);
}

TEST_F(Limiter, ACorruptStoredValueKeepsTheCopyAndTheWatchGoesOn) {
  ASSERT_TRUE(request("notify_limiter.enable", kq::testing::json(R"({"enable": false})")).error.isNull());
  // Unparseable bytes are written behind the running service, which has already stored enable
  // false.
  write_raw("00FF10A0");
  ASSERT_TRUE(eventually([&] {
    return file_content(opm_test::kLogFile).find("7 nl_storage: Fail to parse NL settings") != std::string::npos;
  }));
  // The failed parse leaves the in-memory copy as it was, so the switch is still false.
  EXPECT_EQ(request("notify_limiter.is_enable", Json::Value()).result["enable"], false) << "the copy stays";

  // This valid document is picked up, which shows the watch kept running after the failure.
  write_state(R"({"version": 2, "elements": [], "enable": true})");
  ASSERT_TRUE(eventually([&] { return request("notify_limiter.is_enable", Json::Value()).result["enable"] == true; }));
  // A document of version 3 is refused by the watch, and the copy keeps enable true.
  write_state(R"({"version": 3, "enable": false})");
  ASSERT_TRUE(eventually([&] { return has_logged("7 nl_cfg: Configuration json is not valid - do not use it."); }));
  EXPECT_EQ(request("notify_limiter.is_enable", Json::Value()).result["enable"], true);

  // At start a corrupt value is logged and the limiter starts empty; its first write
  // replaces the value.
  service_.reset();
  // This time the corrupt value is already in place before the service starts.
  write_raw("00FF10A0");
  start_service();
  EXPECT_TRUE(eventually([&] {
    return file_content(opm_test::kLogFile).find("7 nl_cfg: The stored state cannot be used, starting from the empty state") !=
           std::string::npos;
  }));
  // The first reservation writes a fresh version-2 document over the corrupt value.
  EXPECT_TRUE(reserve("x"));
  EXPECT_EQ(stored_text(), R"({"elements":[{"id":"x","last_time":1700000000}],"version":2})");
}

}  // namespace
