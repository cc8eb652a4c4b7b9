// The text helpers the optimisations share: fields of a record's target, in-place
// replacement as the state text uses it, and compact JSON for log lines.
#include <gtest/gtest.h>
#include <json/value.h>

#include "text_helpers.h"

namespace {

TEST(TextHelpersTest, ATargetSplitsIntoFieldsKeepingInnerEmptyOnes) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> fields;
  } cases[] = {
      {L"a::b", {L"a", L"", L"b"}},
      {L"a:", {L"a"}},
      {L":a", {L"", L"a"}},
      {L"a", {L"a"}},
      {L"", {}},
      {L"::", {L"", L""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.text, L':'), c.fields);
}

TEST(TextHelpersTest, ReplacementNeverSearchesWhatItInserted) {
  std::wstring text = L"a\\b";
  EXPECT_EQ(tyk::replace_all(text, L"\\", L"\\\\"), L"a\\\\b");
  text = L"aaa";
  EXPECT_EQ(tyk::replace_all(text, L"a", L"aa"), L"aaaaaa");
  text = L"";
  EXPECT_EQ(tyk::replace_all(text, L"a", L"b"), L"");
  text = L"abc";
  EXPECT_EQ(tyk::replace_all(text, L"", L"x"), L"abc");
}

TEST(TextHelpersTest, CompactJsonHasNoLineBreaks) {
  Json::Value value(Json::objectValue);
  value["a"] = 1;
  value["b"]["c"] = "d";
  EXPECT_EQ(JsonToCompactString(value), R"({"a":1,"b":{"c":"d"}})");
}

}  // namespace
