// One validation pass of the campaign engine over 200 messages of mixed rules (clock,
// display, event, fact and combined conditions) with recording collaborators, next to its
// floor: the same 200 rules evaluated by the rule evaluator alone, variables from a map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "gre_condition_evaluator.h"
#include "kq/testing/machine_test.h"
#include "opm_base.h"
#include "utils/string_conv.h"

namespace {

// With each message taking rule i % kRuleCount, the 200 messages cycle through the six rules: 200
// = 6 × 33 + 2, so the first two rules are used 34 times and the other four 33 times.
constexpr int kMessages = 200;

// Rules whose variables a map can answer as the engine would; true, so that every message
// is activated by the pass.
const char* const kRules[] = {
    R"({"great": [{"variable": "date"}, "2001-01-01T00:00:00"]})",
    R"({"or": [{"less": [{"variable": "time"}, "T23:59:59"]}, {"equal": [{"variable": "time"}, "T23:59:59"]}]})",
    R"({"and": [{"less": [{"variable": "repeat_count"}, 3]}, {"notequal": [{"variable": "day_of_week"}, "xx"]}]})",
    R"({"and": [{"equal": [{"variable": "browser.default"}, "firefox"]}, {"greateq": [{"variable": "day_in_month"}, 1]}]})",
    R"({"not": [{"equal": [{"variable": "event"}, "E"]}]})",
    R"({"and": [{"lesseq": [{"variable": "month_in_year"}, 12]}, {"equal": [{"variable": "count_per_day"}, 0]},
                {"match": [{"variable": "product.current.version"}, "1\\..*"]}]})",
};
// The count comes from the array's size, so adding or removing a rule changes the cycle in
// messages() with no other edit.
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

// Builds the definitions afresh on each call. For i = 13 the message is "message-13" on
// "placement-3" with rule 13 % 6 = 1, the time rule. Ten placements of 20 messages each are
// wrapped under "CampaignDefinitions" with "Version" 1.
Json::Value messages() {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < kMessages; ++i) {
    Json::Value message;
    message["id"] = "message-" + std::to_string(i);
    message["placement"] = "placement-" + std::to_string(i % 10);
    message["constraints"] = kq::testing::json(kRules[i % kRuleCount]);
    list.append(message);
  }
  Json::Value definitions;
  definitions["CampaignDefinitions"]["Version"] = 1;
  definitions["CampaignDefinitions"]["Messaging"] = list;
  return definitions;
}

// Answers only the two facts the rules compare against a literal; every other name gets a null
// value.
class table_collector final : public tyk::opm::opm_collector_intf {
 public:
  Json::Value collect(const std::string& name, const Json::Value*) override {
    if (name == "browser.default") return "firefox";
    if (name == "product.current.version") return "1.4.2";
    return {};
  }
  void reset() override {}
};

// Accepts every event registration and never raises an event, so no message is activated or
// blocked by an event arriving.
class quiet_watcher final : public tyk::opm::opm_common_event_watcher_intf {
 public:
  bool register_watching_event(const std::string&) override { return true; }
  void unregister_watching_events() override {}
};

// Sums payload sizes; the variant forwards to send_report, so both entry points feed the same
// total.
class counting_reporter final : public tyk::opm::dorvak_reporter_intf {
 public:
  void send_report(const std::vector<int>&, const std::vector<unsigned char>& payload) override {
    bytes += payload.size();
  }
  void send_report_variant(const std::vector<int>& type, const std::vector<unsigned char>& payload) override {
    send_report(type, payload);
  }
  size_t bytes = 0;
};

// A function-local static, so the machine is built on the first call and lives until the program
// exits.
kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine instance(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
      "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})"));
  return instance;
}

// Setting the definitions and the first pull happen before the timed loop, so only
// refresh_validation is measured. The run is skipped unless all 200 messages are active, which
// keeps a pass that drops messages from timing less work.
void BM_ValidationPass(benchmark::State& state) {
  machine();
  auto engine = tyk::opm::opm_base_factory().create(L"zentu_kq", std::make_shared<table_collector>(),
                                                    std::make_shared<quiet_watcher>(),
                                                    std::make_shared<counting_reporter>(), tyk::log::empty_logger());
  engine->set_campaign_definition_data(messages(), 1);
  tyk::opm::placement_messages active;
  engine->pull_all_active_messages(active);
  size_t count = 0;
  // Sums the items over every placement; with ten placements of 20 messages, a correct pass gives
  // exactly kMessages.
  for (const auto& [placement, items] : active) count += items.size();
  if (count != kMessages) state.SkipWithError("the pass does not activate every message");
  for (auto _ : state) engine->refresh_validation();
}
BENCHMARK(BM_ValidationPass)->Unit(benchmark::kMicrosecond);

// Looks the name up and leaves the caller's value untouched when the name is unknown.
class map_handler final : public tyk::opm::gre_variable_evaluation_handler_intf {
 public:
  void evaluate_variable(const std::wstring& name, ConstrainOperator, const Json::Value*, Json::Value& value) override {
    auto found = values_.find(name);
    if (found != values_.end()) value = found->second;
  }

 private:
  // Holds one entry for each of the ten variable names the rules use. No other name is answered.
  std::map<std::wstring, Json::Value> values_{
      {L"date", Json::Int64(1700000000)},  {L"time", 3600},           {L"repeat_count", 0u},
      {L"day_of_week", "Mo"},              {L"browser.default", "firefox"}, {L"day_in_month", 15},
      {L"event", ""},                      {L"month_in_year", 6},     {L"count_per_day", 0u},
      {L"product.current.version", "1.4.2"}};
};

// Before timing, each of the 200 rules is checked true once, and the run is skipped with an error
// if any fails. The timed loop then repeats the per-message work the engine is compared against.
void BM_EvaluatorAloneFloor(benchmark::State& state) {
  // Built once outside the timed loop, so message construction is not measured.
  const Json::Value list = messages()["CampaignDefinitions"]["Messaging"];
  map_handler handler;
  for (const Json::Value& message : list) {
    auto evaluator = tyk::opm::gre_condition_evaluator::factory().create(nullptr, tyk::log::empty_logger());
    auto token = evaluator->register_variable_handler(&handler);
    if (!evaluator->evaluate(message["constraints"], nullptr)) state.SkipWithError("a rule of the floor is false");
  }
  for (auto _ : state) {
    for (const Json::Value& message : list) {
      // Each message gets a new evaluator and registration. The token is held until the end of the
      // loop body, covering the evaluate call.
      auto evaluator = tyk::opm::gre_condition_evaluator::factory().create(nullptr, tyk::log::empty_logger());
      auto token = evaluator->register_variable_handler(&handler);
      benchmark::DoNotOptimize(evaluator->evaluate(message["constraints"], nullptr));
    }
  }
}
BENCHMARK(BM_EvaluatorAloneFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
