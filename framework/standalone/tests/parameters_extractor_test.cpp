// The parameters extractor over a small table: how requests expand (table order, groups
// at any depth, meta names, duplicates, empty names, the other set's groups, defaults),
// when getters run, and the four result forms.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "standalone/parameters_extractor.h"
#include "utils/json_helpers.h"

namespace {

using namespace tyk::standalone;

// Table order differs from key order: m1 a2 | b1 | c1 c2 | d1 d2; entry C delivers
// nothing, entry D only d2. The OPM set has one key, o1.
class ParametersExtractorTest : public ::testing::Test {
 protected:
  // Indexes calls: A to D are the IPM table's rows, and O is the OPM set's only getter.
  enum Entry { A, B, C, D, O };

  // Wraps fixed values in a getter that counts each of its calls under its entry, so tests see
  // which rows ran and how often.
  ParameterGetter counted(Entry entry, ParameterMap values) {
    return [this, entry, values] {
      ++calls[entry];
      return values;
    };
  }

  // Each row lists (key, field name) pairs and then its getter. a2's field name is empty, which
  // shows as "a2=:" in the field forms.
  ParameterTable ipm_table() {
    return {{{{"m1", "FieldM1"}, {"a2", ""}}, counted(A, {{"m1", 1}, {"a2", "two"}})},
            {{{"b1", "FieldB1"}}, counted(B, {{"b1", true}})},
            {{{"c1", "FieldC1"}, {"c2", "FieldC2"}}, counted(C, {})},
            {{{"d1", "FieldD1"}, {"d2", "FieldD2"}}, counted(D, {{"d2", 4.5}})}};
  }

  std::array<int, 5> calls{};
  // The arguments are, in order, the OPM table, the IPM table, the OPM groups and the IPM groups.
  // G nests H and both hold b1, so expansion must keep a single b1.
  ParametersExtractor extractor{{{{{"o1", ""}}, counted(O, {{"o1", "o"}})}},
                                ipm_table(),
                                {{"OG", {"o1"}}},
                                {{"G", {"b1", "H", "m1"}}, {"H", {"d2", "b1"}}}};
};

// Renders key=value pairs separated by spaces, and for the field forms the value is a (field,
// JSON) pair printed as field:value. The element type picks the branch at compile time, so one
// helper serves every result form and the defaults lists.
template <class Result>
std::string text(const Result& result) {
  std::string out;
  for (const auto& [key, value] : result) {
    if (!out.empty()) out += " ";
    out += key + "=";
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Json::Value>)
      out += tyk::json::to_compact_string(value);
    else
      out += value.first + ":" + tyk::json::to_compact_string(value.second);
  }
  return out;
}

// A request for G expands to b1, then d2 and b1 from H, then m1. Each key is kept once and put in
// table order, giving m1 b1 d2, so rows A, B and D run once each and C never runs. An empty
// request, a meta name or names that are all empty mean every key.
TEST_F(ParametersExtractorTest, NamesExpandIntoTableOrderAndEachGetterRunsOnlyForItsWantedKeys) {
  const std::string everything = R"(m1=1 a2="two" b1=true d2=4.5)";
  struct Case {
    ParameterNames request;
    std::string list;
    std::array<int, 5> calls;  // A B C D O
  } cases[] = {
      {{}, everything, {1, 1, 2, 1, 0}},  // C delivers nothing, so it is asked for c1 and for c2
      {{"IPM_URL_PARAMS_ALL"}, everything, {1, 1, 2, 1, 0}},
      {{"b1", "OPM_URL_PARAMS_ALL"}, everything, {1, 1, 2, 1, 0}},
      {{"", ""}, everything, {1, 1, 2, 1, 0}},
      {{"b1", "a2"}, R"(a2="two" b1=true)", {1, 1, 0, 0, 0}},
      {{"m1", "a2", "m1"}, R"(m1=1 a2="two")", {1, 0, 0, 0, 0}},
      {{"b1", "b1"}, "b1=true", {0, 1, 0, 0, 0}},
      {{"G"}, "m1=1 b1=true d2=4.5", {1, 1, 0, 1, 0}},
      {{"d1"}, "", {0, 0, 0, 1, 0}},
      {{"c1", "c2"}, "", {0, 0, 2, 0, 0}},
      {{"zz"}, "", {0, 0, 0, 0, 0}},
      {{"OG"}, "", {0, 0, 0, 0, 0}},  // a group of the other set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    // Zeroed in each case so the counts belong to this request alone.
    calls = {};
    EXPECT_EQ(text(extractor.GetIpmParams(c.request)), c.list);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(ParametersExtractorTest, DefaultsFillUndeliveredKeysOfANonEmptyRequest) {
  using Defaults = ParameterNamedDefaults;
  const Json::Value null;
  struct Case {
    const char* what;
    Defaults request;
    std::string list;
  } cases[] = {
      {"a delivered key keeps its value, a name that is no key gives nothing", {{"m1", "x"}, {"zz", "y"}}, "m1=1"},
      {"a default for an undelivered key", {{"d1", "x"}, {"c2", 7}}, R"(c2=7 d1="x")"},
      {"the first occurrence keeps its default", {{"c1", "first"}, {"c1", "second"}}, R"(c1="first")"},
      {"a key before the meta name keeps its default",
       {{"d1", "x"}, {"IPM_URL_PARAMS_ALL", 5}},
       R"(m1=1 a2="two" b1=true c1=null c2=null d1="x" d2=4.5)"},
      {"a key after the meta name gets null",
       {{"OPM_URL_PARAMS_ALL", 5}, {"d1", "x"}},
       R"(m1=1 a2="two" b1=true c1=null c2=null d1=null d2=4.5)"},
      {"group members take null", {{"H", "x"}, {"d1", "y"}}, R"(b1=true d1="y" d2=4.5)"},
      {"empty names leave an empty request: everything delivered, no defaults",
       {{"", "x"}, {"", null}},
       R"(m1=1 a2="two" b1=true d2=4.5)"},
      {"a group of the other set", {{"OG", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text(extractor.GetIpmParams(c.request)), c.list);
  }
  // The map form holds the same values by key.
  EXPECT_EQ(text(extractor.GetIpmParamsMap(Defaults{{"d1", "x"}, {"IPM_URL_PARAMS_ALL", 5}})),
            R"(a2="two" b1=true c1=null c2=null d1="x" d2=4.5 m1=1)");
}

TEST_F(ParametersExtractorTest, ResultFormsCarryKeysInTableOrderOrByKeyWithTheirFieldNames) {
  // The list forms follow table order (m1 a2 b1 d2) whatever order the request has, and the map
  // forms follow key order.
  const ParameterNames request{"d2", "b1", "a2", "m1"};
  EXPECT_EQ(text(extractor.GetIpmParams(request)), R"(m1=1 a2="two" b1=true d2=4.5)");
  EXPECT_EQ(text(extractor.GetIpmParamsMap(request)), R"(a2="two" b1=true d2=4.5 m1=1)");
  EXPECT_EQ(text(extractor.GetIpmParamsWithFields(request)),
            R"(m1=FieldM1:1 a2=:"two" b1=FieldB1:true d2=FieldD2:4.5)");
  EXPECT_EQ(text(extractor.GetIpmParamsMapWithFields(request)),
            R"(a2=:"two" b1=FieldB1:true d2=FieldD2:4.5 m1=FieldM1:1)");
}

TEST_F(ParametersExtractorTest, TheOpmSetAnswersFromItsOwnTableAndGroups) {
  using Defaults = ParameterNamedDefaults;
  // The OPM set ignores IPM groups and IPM keys, takes either meta name as every key, and never
  // runs an IPM getter.
  EXPECT_EQ(text(extractor.GetOpmParams(ParameterNames{})), R"(o1="o")");
  EXPECT_EQ(text(extractor.GetOpmParams(ParameterNames{"OG"})), R"(o1="o")");
  EXPECT_EQ(text(extractor.GetOpmParams(ParameterNames{"G"})), "");
  EXPECT_EQ(text(extractor.GetOpmParams(ParameterNames{"m1"})), "");
  EXPECT_EQ(text(extractor.GetOpmParamsMap(ParameterNames{"IPM_URL_PARAMS_ALL"})), R"(o1="o")");
  EXPECT_EQ(text(extractor.GetOpmParams(Defaults{{"OG", 1}, {"b1", 2}})), R"(o1="o")")
      << "a name that is no key of the set gives nothing, default or not";
  EXPECT_EQ(text(extractor.GetOpmParamsMap(Defaults{{"o1", 1}})), R"(o1="o")");
  EXPECT_EQ(calls[A] + calls[B] + calls[C] + calls[D], 0);
}

TEST_F(ParametersExtractorTest, ExpansionRules) {
  // H holds y, which G has already reached, and an empty name, which is dropped.
  const ParameterGroups groups{{"G", {"x", "H", "y"}}, {"H", {"y", "z", ""}}, {"k", {"w"}}};
  struct Case {
    ParameterNames names;
    ParameterNames expanded;
  } cases[] = {
      {{"a", "G", "x"}, {"a", "x", "y", "z"}},  // the first occurrence, at any depth, fixes the position
      {{"k"}, {"w"}},                           // a name that is a group counts as one
      {{"a", "IPM_URL_PARAMS_ALL", "G"}, {}},
      {{"", "b", ""}, {"b"}},
  };
  // Worked through: a comes first, G gives x, H gives y and z, and the later x is a duplicate; a
  // meta name anywhere empties the list, which means every key.
  for (const auto& c : cases)
    EXPECT_EQ(ParametersExtractor::ExpandNames(c.names, groups), c.expanded) << ::testing::PrintToString(c.names);

  const ParameterTable table{{{{"t1", ""}, {"t2", ""}}, [] { return ParameterMap{}; }}};
  // Defaults expand like names: t2 keeps 1 and G's members take null rather than 2. The meta name
  // appends the table keys not yet present, here t1, with null, and the later x keeps the null it
  // got from G.
  ParameterNamedDefaults expanded =
      ParametersExtractor::ExpandNamedDefaults({{"t2", 1}, {"G", 2}, {"OPM_URL_PARAMS_ALL", 3}, {"x", 4}}, groups, table);
  EXPECT_EQ(text(expanded), "t2=1 x=null y=null z=null t1=null");
}

TEST_F(ParametersExtractorTest, AGettersExceptionEndsTheOperation) {
  ParametersExtractor failing{{},
                              {{{{"ok", ""}}, [] { return ParameterMap{{"ok", 1}}; }},
                               {{{"bad", ""}}, []() -> ParameterMap { throw std::runtime_error("unreadable"); }}},
                              {},
                              {}};
  // Asking for everything runs the throwing row, and the exception passes out to the caller in the
  // list form and the field form alike.
  EXPECT_THROW(failing.GetIpmParams(ParameterNames{}), std::runtime_error);
  EXPECT_THROW(failing.GetIpmParamsMapWithFields(ParameterNames{"bad"}), std::runtime_error);
  // A request that needs only the good row never runs the bad getter, so it succeeds.
  EXPECT_EQ(text(failing.GetIpmParams(ParameterNames{"ok"})), "ok=1");
  EXPECT_EQ(failing.GetName(), L"ParametersExtractor");
}

}  // namespace
