// The store's file form: every value survives a round trip; anything that is no store is
// refused as a whole.
#include <gtest/gtest.h>

#include <string>

#include "store_format.h"

namespace {

using namespace tyk::confstore;

// Covers each value kind the map holds (uint32, uint64, wide string, string list) at its edges:
// zero and all-ones numbers, control and quoting characters, non-ASCII text, empty strings and
// lists, a section name holding a slash, and an empty section name.
TEST(StoreFormat, ValuesSurviveTheFile) {
  property_map properties = {
      {{L"usercfg", L"Performance", L"Zero"}, uint32_t{0}},
      {{L"usercfg", L"Performance", L"Max"}, uint32_t{0xFFFFFFFF}},
      {{L"usercfg", L"Statistics", L"lastSend"}, uint64_t{0xFFFFFFFFFFFFFFFFull}},
      {{L"usercfg", L"Statistics", L"small"}, uint64_t{5}},
      {{L"usercfg", L"General", L"Text"}, std::wstring(L"quote \" backslash \\ line\r\nnul \0 end", 36)},
      {{L"usercfg", L"General", L"Wide"}, std::wstring(L"\u00e9\u0416\xD83D\xDE00")},
      {{L"usercfg", L"General", L"Empty"}, std::wstring()},
      {{L"usercfg", L"Lists", L"None"}, std::vector<std::wstring>{}},
      {{L"usercfg", L"Lists", L"Two"}, std::vector<std::wstring>{L"a", L""}},
      {{L"config", L"one/two", L"three"}, uint32_t{3}},
      {{L"config", L"", L"noSection"}, uint32_t{4}},
  };
  property_map read;
  std::string error;
  // Rendering and then parsing the whole map must succeed and give back an equal map. The error
  // text is shown only if parsing fails.
  ASSERT_TRUE(parse_store(render_store(properties), read, &error)) << error;
  EXPECT_EQ(read, properties);

  // Each value also round-trips through render_value and parse_value on its own, which checks the
  // value encoding apart from the store layout.
  for (const auto& [name, v] : properties) {
    value back;
    ASSERT_TRUE(parse_value(render_value(v), back)) << render_value(v);
    EXPECT_EQ(back, v) << render_value(v);
  }
}

// Passing nullptr as the error target asks for no error text.
TEST(StoreFormat, HandWrittenFilesAreRead) {
  property_map read;
  // A leading UTF-8 byte order mark and trailing whitespace are accepted. true and false are read
  // as uint32 1 and 0, and a plain 7 as uint32 7.
  ASSERT_TRUE(parse_store("\xEF\xBB\xBF{\"config\": {\"Performance\": {\"On\": true, \"Off\": false, \"N\": 7}}} ", read,
                          nullptr));
  EXPECT_EQ(read, (property_map{{{L"config", L"Performance", L"On"}, uint32_t{1}},
                                {{L"config", L"Performance", L"Off"}, uint32_t{0}},
                                {{L"config", L"Performance", L"N"}, uint32_t{7}}}));
  // `read` still holds three properties here. Expecting it empty afterwards shows that a
  // successful parse replaces the map's contents rather than adding to them.
  ASSERT_TRUE(parse_store(" \r\n", read, nullptr));
  EXPECT_TRUE(read.empty()) << "an empty file is an empty store";
}

TEST(StoreFormat, AnythingElseIsRefusedWhole) {
  // Each text breaks one rule: a top level, tree or section that is not an object; a negative,
  // fractional or over-32-bit number; a bad qword object; a list with a non-string; null; a
  // repeated key; "*" or an empty key; trailing text; and a cut-off file.
  const char* invalid[] = {
      "[]",
      "{\"usercfg\": 1}",
      "{\"usercfg\": {\"General\": []}}",
      "{\"usercfg\": {\"General\": {\"Negative\": -1}}}",
      "{\"usercfg\": {\"General\": {\"Real\": 1.5}}}",
      "{\"usercfg\": {\"General\": {\"TooBig\": 4294967296}}}",
      "{\"usercfg\": {\"General\": {\"Q\": {\"qword\": -1}}}}",
      "{\"usercfg\": {\"General\": {\"Q\": {\"qword\": 1, \"more\": 2}}}}",
      "{\"usercfg\": {\"General\": {\"L\": [\"a\", 1]}}}",
      "{\"usercfg\": {\"General\": {\"Null\": null}}}",
      "{\"usercfg\": {\"General\": {\"Twice\": 1, \"Twice\": 2}}}",
      "{\"usercfg\": {\"General\": {\"*\": 1}}}",
      "{\"usercfg\": {\"General\": {\"\": 1}}}",
      "{\"usercfg\": {}} trailing",
      "{\"usercfg\": {\"General\": {\"Cut\": ",
  };
  for (const char* text : invalid) {
    // Pre-filling `read` with one property lets the loop see that a refused file leaves the map
    // exactly as it was.
    property_map read = {{{L"t", L"s", L"k"}, uint32_t{1}}};
    std::string error;
    EXPECT_FALSE(parse_store(text, read, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(read.size(), 1u) << "a refused file leaves the properties alone: " << text;
  }
}

TEST(SettingsPathText, PartsAndCanonicalForm) {
  struct Case {
    const wchar_t* text;
    bool parsed;
    // Store number from the scheme: the cases give 1 for zecfg and zentucfg, 2 for zentudef, 3 for
    // registry, and 0 where the scheme is not accepted.
    uint32_t store;
    const wchar_t* tree;
    const wchar_t* section;
    const wchar_t* key;
    // nullptr skips the canonical check. The zentu schemes come back in their short forms, e.g.
    // zentucfg becomes zecfg and zentudef becomes zedef.
    const wchar_t* canonical;
  } cases[] = {
      {L"zecfg://usercfg/General/DebugLogging", true, 1, L"usercfg", L"General", L"DebugLogging",
       L"zecfg://usercfg/General/DebugLogging"},
      {L"zentucfg://usercfg/General/DebugLogging", true, 1, L"usercfg", L"General", L"DebugLogging",
       L"zecfg://usercfg/General/DebugLogging"},
      {L"zentudef://config/one/two/three", true, 2, L"config", L"one/two", L"three", L"zedef://config/one/two/three"},
      {L"registry://LocalMachine/Kilnquest/Version", true, 3, L"LocalMachine", L"Kilnquest", L"Version",
       L"registry://LocalMachine/Kilnquest/Version"},
      {L"zecfg://usercfg/General", true, 1, L"usercfg", L"General", L"", L"zecfg://usercfg/General"},
      {L"zecfg://*", true, 1, L"*", L"", L"", L"zecfg://*"},
      {L"ZECFG://usercfg/General/X", true, 0, L"usercfg", L"General", L"X", nullptr},
      {L"General/DebugLogging", false, 0, L"", L"", L"", nullptr},
  };
  // The cases show the split: the first part is the tree, the last part is the key, and everything
  // between is the section ("one/two"). A two-part path leaves the key empty. A capitalised scheme
  // parses but gets store 0, and text without a scheme fails with every part empty.
  for (const auto& c : cases) {
    settings_path path;
    EXPECT_EQ(parse_path(c.text, path), c.parsed) << c.text;
    EXPECT_EQ(path.store, c.store) << c.text;
    EXPECT_EQ(path.name, (property_name{c.tree, c.section, c.key})) << c.text;
    if (c.canonical) {
      EXPECT_EQ(canonical_text(path.store, path.name), c.canonical) << c.text;
    }
  }
}

}  // namespace
