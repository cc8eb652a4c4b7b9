// The rule language: rules against the values a recording handler answers, the two
// passes as the handler sees them, literals read on a machine in a zone with daylight
// time, "match", and malformed rules.
#include <functional>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "gre_condition_evaluator.h"
#include "opm_fixture.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace {

using tyk::opm::gre_condition_evaluator;
using tyk::opm::gre_condition_evaluator_intf;
using tyk::opm::params_set;
using tyk::opm::params_set_base;

// Answers variables from a JSON object and notes each call as "<name> <operator> <other
// operand as JSON, or - for none>".
class recording_handler final : public tyk::opm::gre_variable_evaluation_handler_intf {
 public:
  explicit recording_handler(Json::Value values) : values_(std::move(values)) {}
  void evaluate_variable(const std::wstring& name, ConstrainOperator op, const Json::Value* other_operand,
                         Json::Value& value) override {
    static const char* const kOperators[] = {"equal", "notequal", "less", "lesseq", "great", "greateq", "match"};
    const std::string narrow = to_narrow(name);
    calls.push_back(narrow + " " + kOperators[op] + " " +
                    (other_operand ? tyk::json::to_compact_string(*other_operand) : "-"));
    if (values_.isMember(narrow)) value = values_[narrow];
  }
  std::vector<std::string> calls;

 private:
  Json::Value values_;
};

// "true", "false", or the text of what was thrown ("fatal: " in front for the framework's
// fatal error).
std::string outcome(const std::function<bool()>& evaluation) {
  try {
    return evaluation() ? "true" : "false";
  } catch (const tyk::exceptions::fatal& e) {
    return std::string("fatal: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct run {
  std::string result;
  std::vector<std::string> calls;
};

run evaluate(const std::string& rule, const std::string& values = "{}",
             const params_set_base* first_pass = nullptr) {
  auto evaluator = gre_condition_evaluator::factory().create(first_pass, nullptr);
  recording_handler handler(kq::testing::json(values));
  auto token = evaluator->register_variable_handler(&handler);
  Json::Value condition = kq::testing::json(rule);
  run out;
  out.result = outcome([&] { return evaluator->evaluate(condition, nullptr); });
  out.calls = handler.calls;
  return out;
}

constexpr char kArrayForm[] = "Invalid condition, the operator does not content operands in array forms.";
constexpr char kCount[] = "Invalid condition, the operator does not content right count of operands in array forms.";
constexpr char kTwoMembers[] = "Invalid json data, condition item contain more then it is expected.";
constexpr char kNotAnObject[] = "Invalid json data, it is not a object.";
constexpr char kMatchDefinition[] = "Unsupported definition for the operator 'MATCH'.";
constexpr char kMatchVariableType[] = "Unsupported variable parameter type for the operator 'MATCH'.";
constexpr char kMatchValueType[] = "Unsupported value type for the operator 'MATCH'.";
constexpr char kMatchItemType[] = "Unsupported item type (variable parameter) for the operator 'MATCH'.";

// Central Europe: UTC+1, daylight time (UTC+2) from the last Sunday of March to the last
// Sunday of October.
class Rules : public opm_test::OpmTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = OpmTest::image_overrides();
    image["registry"] = kq::testing::json(R"({"HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation": {
      "Bias": -60, "StandardBias": 0, "DaylightBias": -60,
      "StandardName": "W. Europe Standard Time", "DaylightName": "W. Europe Daylight Time",
      "StandardStart": {"type": "REG_BINARY", "data": "00000a00000005000300000000000000"},
      "DaylightStart": {"type": "REG_BINARY", "data": "00000300000005000200000000000000"},
      "TimeZoneKeyName": "W. Europe Standard Time"}})");
    return image;
  }
};

struct rule_case {
  const char* rule;
  const char* values;
  const char* result;
};

void expect_results(const std::vector<rule_case>& cases) {
  for (const rule_case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " with " + c.values);
    EXPECT_EQ(evaluate(c.rule, c.values).result, c.result);
  }
}

TEST_F(Rules, OperatorsShapesAndLiteralsGiveTheLanguagesResults) {
  expect_results({
      // Operator names in any case; anything else is refused by name.
      {R"({"AND": [true]})", "{}", "true"},
      {R"({"Equal": [1, 1]})", "{}", "true"},
      {R"({"eQuAl": [{"variable": "x"}, "A"]})", R"({"x": "a"})", "true"},
      {R"({"equals": [1, 1]})", "{}", "Unsupported operator type 'equals'."},
      {R"({"": [1, 1]})", "{}", "Unsupported operator type ''."},
      // Operands: an array, of two for a comparison; one member per condition.
      {R"({"equal": [1]})", "{}", kCount},
      {R"({"equal": [1, 2, 3]})", "{}", kCount},
      {R"({"match": []})", "{}", kCount},
      {R"({"equal": 1})", "{}", kArrayForm},
      {R"({"and": {"equal": [1, 1]}})", "{}", kArrayForm},
      {R"({"not": null})", "{}", kArrayForm},
      {R"({"less": [1, 2], "great": [2, 1]})", "{}", kTwoMembers},
      {R"({"or": [{"less": [1, 2], "great": [2, 1]}]})", "{}", kTwoMembers},
      {"[1]", "{}", kNotAnObject},
      {R"("equal")", "{}", kNotAnObject},
      // No condition holds; "and" and "or" without a condition do not.
      {"{}", "{}", "true"},
      {"null", "{}", "true"},
      {R"({"and": []})", "{}", "false"},
      {R"({"or": []})", "{}", "false"},
      {R"({"and": [{}]})", "{}", "false"},
      {R"({"or": [{}, {}]})", "{}", "false"},
      // A literal decides its node when the rule is read; nested faults are still found.
      {R"({"and": [true, {"equal": [1, 2]}]})", "{}", "true"},
      {R"({"or": [0, {"equal": [1, 1]}]})", "{}", "false"},
      {R"({"and": [true, {"equals": [1, 2]}]})", "{}", "Unsupported operator type 'equals'."},
      {R"({"or": [1, {"less": [1]}]})", "{}", kCount},
      {R"({"and": [0.5]})", "{}", "false"},
      {R"({"and": [-3, "x", [0]]})", "{}", "true"},
      {R"({"or": ["", [], null, false]})", "{}", "false"},
      {R"({"and": [5000000000]})", "{}", "LargestInt out of Int range"},
      // "not": the last literal wins; only the first condition counts.
      {R"({"not": [false]})", "{}", "true"},
      {R"({"not": [false, true]})", "{}", "false"},
      {R"({"not": [{"equal": [1, 1]}]})", "{}", "false"},
      {R"({"not": [{"equal": [1, 2]}, {"equal": [1, 1]}]})", "{}", "true"},
      {R"({"not": []})", "{}", "fatal: Not operator does not contain operand!"},
      {R"({"not": [{}]})", "{}", "fatal: Not operator does not contain operand!"},
      // Variables: named by a string; one nobody knows is null.
      {R"({"greateq": [{"variable": "x"}, 5]})", R"({"x": 5})", "true"},
      {R"({"equal": [{"variable": "nobody"}, null]})", "{}", "true"},
      {R"({"equal": [{"no variable": 1}, null]})", "{}", "true"},
      {R"({"equal": [{"variable": 5}, 1]})", "{}", "The variable item '5' is not defined as string type."},
      {R"({"equal": [1, {"variable": ["a"]}]})", "{}", R"(The variable item '["a"]' is not defined as string type.)"},
  });
}

TEST_F(Rules, EqualityAndOrderingFollowTheValuesTypes) {
  expect_results({
      {R"({"equal": ["Kiln", "kILN"]})", "{}", "true"},
      {R"({"equal": ["\u00e9t\u00e9", "\u00c9T\u00c9"]})", "{}", "false"},  // only ASCII letters fold
      {R"({"equal": [1.5, 1.5]})", "{}", "false"},  // two reals are never equal
      {R"({"notequal": [1.5, 1.5]})", "{}", "true"},
      {R"({"equal": [1, 1.0]})", "{}", "false"},
      {R"({"equal": [1, true]})", "{}", "false"},
      {R"({"equal": [1, "1"]})", "{}", "false"},
      {R"({"equal": [true, true]})", "{}", "true"},
      {R"({"equal": [null, null]})", "{}", "true"},
      {R"({"equal": [[1], [1]]})", "{}", "false"},
      {R"({"equal": [{"variable": "o"}, {"variable": "o"}]})", R"({"o": {"a": 1}})", "false"},
      {R"({"equal": [2147483647, 2147483647]})", "{}", "true"},
      {R"({"equal": [5000000000, 5000000000]})", "{}", "false"},  // beyond 32 bits
      {R"({"notequal": [5000000000, 5000000000]})", "{}", "true"},
      // Strings order as unsigned numbers.
      {R"({"less": ["10", "9"]})", "{}", "false"},
      {R"({"less": ["9", "10"]})", "{}", "true"},
      {R"({"less": [" +7", "8 apples"]})", "{}", "true"},
      {R"({"less": ["abc", "1"]})", "{}", "invalid stoull argument"},
      {R"({"great": ["1", "99999999999999999999"]})", "{}", "stoull argument out of range"},
      // Numbers: one type by value, mixed types with a real never, integers as 64 bits.
      {R"({"less": [1, 2.5]})", "{}", "false"},
      {R"({"greateq": [2.5, 1]})", "{}", "false"},
      {R"({"less": [1.5, 2.5]})", "{}", "true"},
      {R"({"less": [5000000000, 6000000000]})", "{}", "true"},
      {R"({"greateq": [6000000000, 6000000000]})", "{}", "true"},
      {R"({"lesseq": [2, 2]})", "{}", "true"},
      {R"({"great": [2, 2]})", "{}", "false"},
      {R"({"less": [-5, 3]})", "{}", "true"},
      // Other types do not order.
      {R"({"less": [false, true]})", "{}", "false"},
      {R"({"lesseq": [null, null]})", "{}", "false"},
      {R"({"less": [1, "2"]})", "{}", "false"},
      {R"({"less": [[1], [2]]})", "{}", "false"},
  });
}

TEST_F(Rules, TwoPassesAskForOtherVariablesOnlyWhenTheCheapOnesLeaveTheRuleTrue) {
  const params_set<2> cheap(L"a", L"date");
  struct Case {
    const char* rule;
    const char* values;
    const char* result;
    std::vector<std::string> calls;
  } cases[] = {
      // a decides first; b is asked in the second pass; a, stored, is not asked again.
      {R"({"and": [{"equal": [{"variable": "a"}, 1]}, {"equal": [{"variable": "b"}, 2]}]})", R"({"a": 1, "b": 2})",
       "true", {"a equal 1", "b equal 2"}},
      {R"({"and": [{"equal": [{"variable": "a"}, 1]}, {"equal": [{"variable": "b"}, 2]}]})", R"({"a": 0, "b": 2})",
       "false", {"a equal 1"}},
      {R"({"and": [{"equal": [{"variable": "A"}, 1]}, {"equal": [{"variable": "b"}, 2]}]})", R"({"A": 0})", "false",
       {"A equal 1"}},
      // An undecided "or" child leaves the first pass true; the second stops at b.
      {R"({"or": [{"equal": [{"variable": "b"}, 2]}, {"equal": [{"variable": "a"}, 1]}]})", R"({"a": 0, "b": 2})",
       "true", {"a equal 1", "b equal 2"}},
      // "not" of an undecided comparison waits for the second pass.
      {R"({"not": [{"equal": [{"variable": "b"}, 2]}]})", R"({"b": 2})", "false", {"b equal 2"}},
      {R"({"and": [{"not": [{"equal": [{"variable": "a"}, 1]}]}, {"less": [{"variable": "b"}, 9]}]})",
       R"({"a": 1, "b": 2})", "false", {"a equal 1"}},
      // A "match" on a string stores nothing: both passes ask.
      {R"({"and": [{"match": [{"variable": "a"}, "x.*"]}, {"equal": [{"variable": "b"}, 1]}]})",
       R"({"a": "xy", "b": 1})", "true", {R"(a match "x.*")", R"(a match "x.*")", "b equal 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " with " + c.values);
    run done = evaluate(c.rule, c.values, &cheap);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.calls, c.calls);
  }
}

TEST_F(Rules, HandlersSeeTheOperatorFromTheVariablesSideAndTheConvertedLiteral) {
  struct Case {
    const char* rule;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"greateq": [{"variable": "x"}, 5]})", {"x greateq 5"}},
      {R"({"greateq": [5, {"variable": "x"}]})", {"x lesseq 5"}},
      {R"({"less": ["T07:30:00", {"variable": "x"}]})", {"x great 27000"}},
      {R"({"lesseq": [{"variable": "x"}, {"variable": "y"}]})", {"x lesseq -", "y greateq -"}},
      {R"({"notequal": [{"variable": "x"}, {"no variable": 1}]})", {"x notequal -"}},
      {R"({"equal": [[1, 2], {"variable": "x"}]})", {"x equal [1,2]"}},
      {R"({"match": ["ab", {"variable": "x"}]})", {R"(x match "ab")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(evaluate(c.rule, R"({"x": "0", "y": "1"})").calls, c.calls);
  }
}

TEST_F(Rules, ComparisonsShortCircuitsAndNegationsAreLogged) {
  evaluate(R"({"or": [{"equal": [{"variable": "x"}, "A"]}, {"less": [2, 1]}]})", R"({"x": "a"})");
  evaluate(R"({"and": [{"equal": [1.5, {"variable": "y"}]}, {"less": [2, 1]}]})", R"({"y": 1.5})");
  evaluate(R"({"not": [{"equal": [1, 1]}]})");
  for (const char* line : {
           R"(0 evaluator: Evaluation expressions: '"a"' equal '"A"' returns result '1', (operand name: 'x', '').)",
           R"(2 evaluator: Evaluation expressions: '1.5' equal '1.5' returns result '0', (operand name: '', 'y').)",
           "0 evaluator: Validation skip, the condition is false (short circuit evaluation).",
           "2 evaluator: Expressions above switched to result '0' by NOT operator.",
       }) {
    EXPECT_TRUE(has_logged(line)) << line;
  }
  // Both "or" and "and" stopped at their first child.
  EXPECT_EQ(logged_count("0 evaluator: Validation skip, the condition is false (short circuit evaluation)."), 2u);
  EXPECT_FALSE(has_logged(R"(2 evaluator: Evaluation expressions: '2' less '1' returns result '0', (operand name: '', '').)"));
}

TEST_F(Rules, EveryHandlerIsAskedInOrderUntilItsTokenGoes) {
  auto evaluator = gre_condition_evaluator::factory().create(nullptr, nullptr);
  recording_handler knows(kq::testing::json(R"({"x": 1})"));
  recording_handler guesses(kq::testing::json("{}"));
  auto first = evaluator->register_variable_handler(&knows);
  auto second = evaluator->register_variable_handler(&guesses);
  const Json::Value rule = kq::testing::json(R"({"equal": [{"variable": "x"}, 1]})");
  EXPECT_TRUE(evaluator->evaluate(rule, nullptr));  // the second leaves the first one's answer
  first.reset();
  EXPECT_FALSE(evaluator->evaluate(rule, nullptr));
  EXPECT_EQ(knows.calls, std::vector<std::string>{"x equal 1"});
  EXPECT_EQ(guesses.calls, (std::vector<std::string>{"x equal 1", "x equal 1"}));
}

TEST_F(Rules, DateAndTimeLiteralsAreLocalClockTimes) {
  constexpr char kZoneIgnored[] = "5 evaluator: The time zone is ignored.";
  struct Case {
    const char* literal;
    const char* as_seen;  // by the handler
    bool zone_ignored;
  } cases[] = {
      {"2030-01-01T00:00:00", "1893452400", false},
      {"2030-01-01T00:00:00Z", "1893452400", true},
      {"2030-01-01T00:00:00+02:00", "1893452400", true},
      {"2030-01-01T00:00:00-0530", "1893452400", true},
      {"2030-07-01T12:00:00", "1909130400", false},  // daylight time
      {"2030-01-01T00:00:00 later", R"("2030-01-01T00:00:00 later")", false},
      {"2030-01-01T00:00:00+02:00:00", R"("2030-01-01T00:00:00+02:00:00")", false},
      {"2030-01-01 00:00:00", R"("2030-01-01 00:00:00")", false},
      {"T07:30:00", "27000", false},
      {"T07:30:00Z", R"("T07:30:00Z")", false},
      {"T07:30", R"("T07:30")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const size_t before = logged_count(kZoneIgnored);
    Json::Value rule;
    rule["equal"].append(Json::Value(Json::objectValue))["variable"] = "x";
    rule["equal"].append(c.literal);
    EXPECT_EQ(evaluate(tyk::json::to_compact_string(rule)).calls, std::vector<std::string>{std::string("x equal ") + c.as_seen});
    EXPECT_EQ(logged_count(kZoneIgnored), before + (c.zone_ignored ? 1 : 0));
  }
  expect_results({
      {R"({"great": [{"variable": "now"}, "2030-01-01T00:00:00+02:00"]})", R"({"now": 1893452401})", "true"},
      {R"({"great": [{"variable": "now"}, "2030-01-01T00:00:00+02:00"]})", R"({"now": 1893452400})", "false"},
      {R"({"equal": ["2030-01-01T00:00:00 later", {"variable": "x"}]})", R"({"x": "2030-01-01t00:00:00 LATER"})",
       "true"},
      {R"({"equal": [{"variable": "t"}, "T07:30:00"]})", R"({"t": 27000})", "true"},
  });
}

TEST_F(Rules, MatchTakesTheWholeValueOrAnyElementIgnoringCase) {
  struct Case {
    const char* value;
    const char* result;
  } cases[] = {
      {R"("abc")", "true"},
      {R"("ABx")", "true"},
      {R"("xabc")", "false"},
      {R"("")", "false"},
      {R"(["", "xyz", "ab1"])", "true"},
      {R"(["x", null, {}, [], "AB"])", "true"},
      {R"(["ab", 5])", "true"},  // the first match ends the walk
      {"[]", "false"},
      {R"(["x", "y"])", "false"},
      {R"([1, "ab"])", kMatchVariableType},
      {R"([null, "ab"])", kMatchVariableType},
      {"5", kMatchVariableType},
      {R"({"a": "ab"})", kMatchVariableType},
      {R"(["x", 5])", kMatchItemType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string values = std::string(R"({"v": )") + c.value + "}";
    EXPECT_EQ(evaluate(R"({"match": [{"variable": "v"}, "ab.*"]})", values).result, c.result);
    EXPECT_EQ(evaluate(R"({"match": ["ab.*", {"variable": "v"}]})", values).result, c.result);
  }
  expect_results({
      {R"({"match": [{"variable": "v"}, "ab.*"]})", "{}", kMatchVariableType},  // unknown: null
      {R"({"match": [{"variable": "v"}, "[[:digit:]]{3}|none"]})", R"({"v": "NONE"})", "true"},
      {R"({"match": [{"variable": "v"}, "[[:digit:]]{3}|none"]})", R"({"v": "1234"})", "false"},
      {R"({"match": ["abc", "ab.*"]})", "{}", kMatchDefinition},
      {R"({"match": [{"variable": "v"}, {"variable": "w"}]})", R"({"v": "a", "w": "a"})", kMatchDefinition},
      {R"({"match": [{"variable": ""}, "a"]})", "{}", kMatchDefinition},
      {R"({"match": [{"variable": "v"}, 5]})", R"({"v": "5"})", kMatchValueType},
      {R"({"match": [{"variable": "v"}, "T07:30:00"]})", R"({"v": "T07:30:00"})", kMatchValueType},
  });
  // A pattern that does not compile raises the library's error.
  EXPECT_EQ(evaluate(R"({"match": [{"variable": "v"}, "ab("]})", R"({"v": "ab"})").result.rfind("Unmatched marking parenthesis", 0),
            0u);
}

TEST_F(Rules, AMatchOfAMegabyteAgainstACatastrophicPatternEndsWithAnAnswerOrTheRegexError) {
  Json::Value values;
  values["v"] = std::string(1 << 20, 'a');
  for (const char* pattern : {"(a|aa)*b", "(a*)*b", "((a+)+)+$x"}) {
    SCOPED_TRACE(pattern);
    auto evaluator = gre_condition_evaluator::factory().create(nullptr, nullptr);
    recording_handler handler(values);
    auto token = evaluator->register_variable_handler(&handler);
    Json::Value rule;
    rule["match"].append(Json::Value(Json::objectValue))["variable"] = "v";
    rule["match"].append(pattern);
    try {
      EXPECT_FALSE(evaluator->evaluate(rule, nullptr));
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

// Rules nested n levels below an "and" of the comparison 1 = 1.
std::string nested(size_t levels) {
  std::string rule = R"({"equal": [1, 1]})";
  for (size_t i = 0; i < levels; ++i) rule = R"({"and": [)" + rule + "]}";
  return rule;
}

TEST_F(Rules, MalformedTextAndDeepNestingGiveFalseOrAClearErrorNeverACrash) {
  auto evaluator = gre_condition_evaluator::factory().create(nullptr, nullptr);
  auto text_outcome = [&](const std::string& text) {
    return outcome([&] { return evaluator->evaluate_json(text, nullptr); });
  };
  struct Case {
    std::string text;
    const char* result;
  } cases[] = {
      {"", "false"},
      {"{", "false"},
      {R"({"and": [})", "false"},
      {"\xff\xfe{}", "false"},
      {std::string(5000, '['), "false"},  // deeper than the reader goes
      // The reader's bound of 1000 levels of JSON: the deepest rule it takes is evaluated,
      // one level more is no JSON.
      {nested(498), "true"},
      {nested(499), "false"},
      {"[1]", kNotAnObject},
      {"null", kNotAnObject},
      {"5", kNotAnObject},
      {R"(/* rule */ {"equal": [1, 1]} // done)", "true"},
      {R"({"equal": [1, 1]} trailing)", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(text_outcome(c.text), c.result);
  }

  // Every cut and every byte changed of a rule that uses each operator: an answer or a
  // standard exception, nothing else.
  const std::string rule = R"({"or": [{"and": [{"equal": [{"variable": "a"}, "2030-01-01T00:00:00Z"]},
      {"notequal": [1, 2]}, {"less": ["1", "2"]}, {"lesseq": [1, 2]}]}, {"not": [{"great": [2, 1]}]},
      {"greateq": [1.5, 1]}, {"match": [{"variable": "b"}, "x|y"]}, true, "s", [1]]})";
  for (size_t at = 0; at < rule.size(); ++at) {
    const std::string head = rule.substr(0, at), tail = rule.substr(at + 1);
    for (const std::string& text : {head, head + '"' + tail, head + '{' + tail, head + ']' + tail, head + '0' + tail}) {
      try {
        evaluator->evaluate_json(text, nullptr);
      } catch (const std::exception&) {
      } catch (...) {
        ADD_FAILURE() << "not a standard exception for " << text;
      }
    }
  }
}


// Rules built in code (as the reader never builds one) whose deepest value lies at exactly
// `levels` (the rule itself is level 1; at least 3): "and"s around a literal true, or one
// "equal" of nested arrays around 1 and the number 1.
Json::Value rule_of_depth(unsigned levels) {
  Json::Value rule(Json::objectValue);
  Json::Value* condition = &rule;
  unsigned level = 1;
  for (; levels - level > 3; level += 2) condition = &(*condition)["and"].append(Json::Value(Json::objectValue));
  Json::Value& operands = (*condition)["and"];
  if (levels - level == 3)
    operands.append(Json::Value(Json::arrayValue)).append(true);  // a literal, true as it has an element
  else
    operands.append(true);
  return rule;
}

Json::Value literal_of_depth(unsigned levels) {
  Json::Value rule(Json::objectValue);
  Json::Value* literal = &rule["equal"].append(Json::Value(Json::arrayValue));
  for (unsigned level = 3; level + 1 < levels; ++level) literal = &literal->append(Json::Value(Json::arrayValue));
  literal->append(1);
  rule["equal"].append(1);
  return rule;
}

// A chain of "and"s whose innermost condition lies at `level` (odd), its operand list empty
// or holding one literal, under an "or" with a literal true: a rule parsed whole answers true.
Json::Value chain_to(unsigned level, bool operand) {
  Json::Value rule(Json::objectValue);
  Json::Value& either = rule["or"];
  either.append(true);
  Json::Value* condition = &either.append(Json::Value(Json::objectValue));
  for (unsigned at = 3; at < level; at += 2) condition = &(*condition)["and"].append(Json::Value(Json::objectValue));
  Json::Value& operands = (*condition)["and"] = Json::Value(Json::arrayValue);
  if (operand) operands.append(true);
  return rule;
}

// The evaluator's bound is the reader's: a rule whose deepest value lies at level 999 or
// 1000 is evaluated, one level deeper is refused with an error, and the same rules as text
// agree. A condition itself may lie at level 999 when its operand list is empty.
TEST_F(Rules, ARuleBuiltInCodeNestsNoDeeperThanTextCan) {
  constexpr char kTooDeep[] = "Invalid json data, the condition nests deeper than 1000 levels.";
  auto evaluator = gre_condition_evaluator::factory().create(nullptr, nullptr);
  struct Case {
    Json::Value rule;
    const char* result;
    const char* as_text;
  } cases[] = {
      {rule_of_depth(999), "true", "true"},
      {rule_of_depth(1000), "true", "true"},
      {rule_of_depth(1001), kTooDeep, "false"},  // no JSON to the reader
      {literal_of_depth(999), "false", "false"},
      {literal_of_depth(1000), "false", "false"},  // arrays are never equal
      {literal_of_depth(1001), kTooDeep, "false"},
      {chain_to(999, false), "true", "true"},
      {chain_to(999, true), kTooDeep, "false"},  // its operand at 1001
      {chain_to(1001, false), kTooDeep, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tyk::json::to_compact_string(c.rule).substr(0, 30));
    EXPECT_EQ(outcome([&] { return evaluator->evaluate(c.rule, nullptr); }), c.result);
    EXPECT_EQ(outcome([&] { return evaluator->evaluate_json(tyk::json::to_compact_string(c.rule), nullptr); }),
              c.as_text);
  }
  // The text of the rules at the bound is JSON the reader takes.
  for (const Json::Value& rule : {rule_of_depth(1000), literal_of_depth(1000)}) {
    Json::Value read;
    const std::string text = tyk::json::to_compact_string(rule);
    EXPECT_TRUE(tyk::json::parse_text(text.data(), text.data() + text.size(), read));
  }
}

}  // namespace
