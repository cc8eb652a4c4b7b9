// A campaign rule of 20 conditions evaluated through the rule evaluator with a variable
// handler, next to its floor: the same parsed tree walked by a plain recursive function
// that looks the variables up in a map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "gre_condition_evaluator.h"
#include "log/log.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace {

// 20 conditions; true for the values below, with both "or"s decided by their first child.
constexpr char kRule[] = R"({"and": [
  {"or": [{"equal": [{"variable": "v0"}, 1]}, {"equal": [{"variable": "v1"}, 2]}]},
  {"less": [{"variable": "v2"}, 100]},
  {"greateq": [{"variable": "v3"}, 5]},
  {"not": [{"equal": [{"variable": "v4"}, "x"]}]},
  {"notequal": [{"variable": "v5"}, "off"]},
  {"or": [{"great": [{"variable": "v6"}, 10]}, {"lesseq": [{"variable": "v7"}, 3]}]},
  {"and": [{"equal": [{"variable": "v8"}, true]}, {"less": [{"variable": "v9"}, "60"]},
           {"notequal": [{"variable": "v10"}, "a"]}, {"greateq": [{"variable": "v11"}, 0]},
           {"less": [{"variable": "v12"}, 1000000]}, {"equal": [{"variable": "v13"}, "Kiln"]},
           {"lesseq": [{"variable": "v14"}, 20]}]}]})";

// Two values only pass through the floor's special handling. "kiln" equals "Kiln" only by the
// case-insensitive string compare. "59" is less than "60" only after both strings are read as
// numbers.
constexpr char kValues[] = R"({"v0": 1, "v1": 2, "v2": 50, "v3": 5, "v4": "y", "v5": "on", "v6": 11, "v7": 3,
  "v8": true, "v9": "59", "v10": "b", "v11": 0, "v12": 999, "v13": "kiln", "v14": 20})";

// Takes the length from char_traits, so the whole NUL-terminated text is handed to the parser.
Json::Value parsed(const char* text) {
  Json::Value value;
  tyk::json::parse_text(text, text + std::char_traits<char>::length(text), value);
  return value;
}

class map_handler final : public tyk::opm::gre_variable_evaluation_handler_intf {
 public:
  // Widens each member name with to_wide, because the evaluator asks for variables by
  // std::wstring.
  map_handler() {
    const Json::Value values = parsed(kValues);
    for (const std::string& name : values.getMemberNames()) values_[to_wide(name)] = values[name];
  }
  // Unknown names leave the passed value as it was.
  void evaluate_variable(const std::wstring& name, ConstrainOperator, const Json::Value*, Json::Value& value) override {
    auto found = values_.find(name);
    if (found != values_.end()) value = found->second;
  }

 private:
  std::map<std::wstring, Json::Value> values_;
};

// One evaluator and one registration are reused for every iteration. A false result before timing
// skips the run.
void BM_Evaluate(benchmark::State& state) {
  const Json::Value rule = parsed(kRule);
  auto evaluator = tyk::opm::gre_condition_evaluator::factory().create(nullptr, tyk::log::empty_logger());
  map_handler handler;
  auto token = evaluator->register_variable_handler(&handler);
  if (!evaluator->evaluate(rule, nullptr)) state.SkipWithError("the evaluator does not find the rule true");
  for (auto _ : state) benchmark::DoNotOptimize(evaluator->evaluate(rule, nullptr));
}
BENCHMARK(BM_Evaluate);

// As a message check calls it: a new evaluator, the handler registered, one evaluation.
void BM_CreateRegisterEvaluate(benchmark::State& state) {
  const Json::Value rule = parsed(kRule);
  map_handler handler;
  for (auto _ : state) {
    auto evaluator = tyk::opm::gre_condition_evaluator::factory().create(nullptr, tyk::log::empty_logger());
    auto token = evaluator->register_variable_handler(&handler);
    benchmark::DoNotOptimize(evaluator->evaluate(rule, nullptr));
  }
}
BENCHMARK(BM_CreateRegisterEvaluate);

using plain_values = std::map<std::string, Json::Value>;

// A non-object operand is a literal and is returned unchanged. An object is read as {"variable":
// name}, and a name missing from the map yields a null Json::Value.
Json::Value plain_operand(const Json::Value& operand, const plain_values& values) {
  if (!operand.isObject()) return operand;
  auto found = values.find(operand["variable"].asString());
  return found == values.end() ? Json::Value() : found->second;
}

// A condition is a one-member object whose member name is the operator. "and" stops at the first
// false child and "or" at the first true one, which is why each "or" here evaluates only its first
// child. "not" negates its first operand. Comparisons use operands 0 and 1.
bool plain_evaluate(const Json::Value& condition, const plain_values& values) {
  auto member = condition.begin();
  const std::string op = member.name();
  const Json::Value& operands = *member;
  if (op == "and") {
    for (const Json::Value& child : operands)
      if (!plain_evaluate(child, values)) return false;
    return true;
  }
  if (op == "or") {
    for (const Json::Value& child : operands)
      if (plain_evaluate(child, values)) return true;
    return false;
  }
  if (op == "not") return !plain_evaluate(operands[0], values);
  Json::Value left = plain_operand(operands[0], values), right = plain_operand(operands[1], values);
  if (op == "equal" || op == "notequal") {
    // Two strings compare case-insensitively. Any other pair of values uses Json::Value equality,
    // so 1 equals 1 but a string never equals a number.
    bool equal = left.isString() && right.isString() ? nocase::compare(left.asCString(), right.asCString()) == 0
                                                     : left == right;
    return op == "equal" ? equal : !equal;
  }
  // For an ordering between two strings, both are parsed as unsigned 64-bit integers. "59" < "60"
  // becomes 59 < 60, whereas as text it would be compared character by character.
  if (left.isString() && right.isString()) {
    left = Json::Value(static_cast<Json::UInt64>(std::stoull(left.asString())));
    right = Json::Value(static_cast<Json::UInt64>(std::stoull(right.asString())));
  }
  if (op == "less") return left < right;
  if (op == "lesseq") return left <= right;
  if (op == "great") return left > right;
  // Any operator not matched above, "greateq" included, ends up here as greater-or-equal.
  return left >= right;
}

// Copies the parsed values into a std::string-keyed map before timing, so the floor's lookups
// avoid wide-string conversion. A false result skips the run.
void BM_PlainRecursionFloor(benchmark::State& state) {
  const Json::Value rule = parsed(kRule);
  const Json::Value parsed_values = parsed(kValues);
  plain_values values;
  for (const std::string& name : parsed_values.getMemberNames()) values[name] = parsed_values[name];
  if (!plain_evaluate(rule, values)) state.SkipWithError("the floor does not find the rule true");
  for (auto _ : state) benchmark::DoNotOptimize(plain_evaluate(rule, values));
}
BENCHMARK(BM_PlainRecursionFloor);

}  // namespace

BENCHMARK_MAIN();
