// Settings paths: their parts, stores and long forms, the predefined stores, the
// mapping of the family tree, and the parser's errors.
#include <algorithm>

#include "standalone/property_path.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;
using tyk::settings::PropertyPath;
using tyk::settings::ZentuPropertyPath;

using SettingsPaths = StandaloneTest;

// The log lines that end with `text`.
size_t lines_ending(const std::vector<std::string>& lines, const std::string& text) {
  // Matches by suffix rather than whole line because each logged line carries a prefix before its
  // text, as the check that a line starts with "5 settings: " shows.
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
  });
}

// From the cases: the key is the last segment after the tree and the section is everything
// between, so "one/two/three" gives section "one/two" and key "three". A trailing slash adds no
// empty part. Scheme matching is case sensitive, so "ZECFG" falls to store 0 and logs a warning.
// Only the "zentu" schemes set the long form.
TEST_F(SettingsPaths, TextsGiveTheirParts) {
  struct Case {
    const wchar_t* text;
    const wchar_t* scheme;
    const wchar_t* tree;
    const wchar_t* section;
    const wchar_t* key;
    uint32_t store;
    bool long_form;
  } cases[] = {
      {L"zecfg://usercfg/General/DebugLogging", L"zecfg", L"usercfg", L"General", L"DebugLogging", 1, false},
      {L"registry://LocalMachine/Kilnquest/Version", L"registry", L"LocalMachine", L"Kilnquest", L"Version", 3, false},
      {L"zedef://config/one/two/three", L"zedef", L"config", L"one/two", L"three", 2, false},
      {L"zecfg://usercfg/General", L"zecfg", L"usercfg", L"General", L"", 1, false},
      {L"zecfg://usercfg/General/", L"zecfg", L"usercfg", L"General", L"", 1, false},
      {L"zecfg://usercfg", L"zecfg", L"usercfg", L"", L"", 1, false},
      {L"zecfg://usercfg/", L"zecfg", L"usercfg", L"", L"", 1, false},
      {L"zentucfg://usercfg/General/Language", L"zentucfg", L"usercfg", L"General", L"Language", 1, true},
      {L"zentudef://servers/IPM/IPMURL", L"zentudef", L"servers", L"IPM", L"IPMURL", 2, true},
      {L"mem://a/b/c", L"mem", L"a", L"b", L"c", 5, false},
      {L"rescfg://a/b/c", L"rescfg", L"a", L"b", L"c", 6, false},
      {L"ZECFG://usercfg/General/X", L"ZECFG", L"usercfg", L"General", L"X", 0, false},
      {L"General/DebugLogging", L"", L"", L"", L"", 0, false},
  };
  for (const auto& c : cases) {
    PropertyPath path(c.text);
    const auto& parts = path.parts();
    EXPECT_EQ(parts.scheme, c.scheme) << c.text;
    EXPECT_EQ(parts.tree, c.tree) << c.text;
    EXPECT_EQ(parts.section, c.section) << c.text;
    EXPECT_EQ(parts.key, c.key) << c.text;
    // Every case, including an unknown scheme and a text without "://", expects flags 1.
    EXPECT_EQ(parts.flags, 1u) << c.text;
    EXPECT_EQ(path.store(), c.store) << c.text;
    EXPECT_EQ(path.long_form(), c.long_form) << c.text;
  }
  // Exactly two warnings are expected, one per unknown scheme; the parse of every other case logs
  // nothing.
  auto lines = logged();
  EXPECT_EQ(lines_ending(lines, "using unknown schema ZECFG"), 1u);
  EXPECT_EQ(lines_ending(lines, "using unknown schema General/DebugLogging"), 1u)
      << "a text without a scheme is compared whole";
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("5 settings: ", 0), 0u) << lines[0];
}

// Both failures come from constructors: an empty text throws property_error, while an unknown
// store number throws the general error type with code 50.
TEST_F(SettingsPaths, ErrorsOfTheParserAndThePredefinedStores) {
  try {
    PropertyPath path(L"");
    ADD_FAILURE() << "an empty text parsed";
  } catch (const tyk::exceptions::property_error& e) {
    EXPECT_STREQ(e.what(), "attempted to parse an empty path");
  }
  try {
    PropertyPath path(5, L"General", L"Language");
    ADD_FAILURE() << "store 5 exists";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unknown predefined store");
    EXPECT_EQ(e.code(), 50u);
  }
}

// The store number given picks a fixed scheme and tree, and store() then reports a type rather
// than that number: stores 1 and 2 both report 2, and stores 3 and 4 both report 3.
TEST_F(SettingsPaths, PredefinedStoresAndTheFamilyTree) {
  struct Case {
    uint32_t store;
    const wchar_t* scheme;
    const wchar_t* tree;
    uint32_t type;
  } cases[] = {
      {0, L"zecfg", L"settings", 1}, {1, L"zedef", L"servers", 2},       {2, L"zedef", L"config", 2},
      {3, L"registry", L"LocalMachine", 3}, {4, L"registry", L"CurrentUser", 3},
  };
  for (const auto& c : cases) {
    ZentuPropertyPath path(c.store, L"common", L"NtpHostNames");
    EXPECT_EQ(path.parts().scheme, c.scheme);
    EXPECT_EQ(path.parts().tree, c.tree);
    EXPECT_EQ(path.parts().section, L"common");
    EXPECT_EQ(path.parts().key, L"NtpHostNames");
    EXPECT_EQ(path.store(), c.type);
    EXPECT_FALSE(path.long_form());
  }
  // The family tree is mapped only by Normalize, only under the zecfg scheme, and the mapping also
  // switches the path to the long form.
  ZentuPropertyPath family(L"zecfg://zentu5/Kelvaran/Enabled");
  EXPECT_EQ(family.parts().tree, L"zentu5") << "mapped only when normalized";
  family.Normalize();
  EXPECT_EQ(family.parts().tree, L"settings");
  EXPECT_TRUE(family.long_form());
  ZentuPropertyPath defaults(L"zedef://zentu5/Kelvaran/Enabled");
  defaults.Normalize();
  EXPECT_EQ(defaults.parts().tree, L"zentu5") << "only the user store has the family tree";
  EXPECT_FALSE(defaults.long_form());
}

// Worked: 0 seconds gives 116444736000000000 ticks of 100 ns, the FILETIME count at the Unix
// epoch. 1614953229 seconds adds 1614953229 × 10,000,000 = 16149532290000000 ticks, compared after
// joining the high and low halves into one 64-bit value.
TEST(SettingsTime, UnixSecondsAsFileTime) {
  FILETIME zero = tyk::time::unix_seconds_to_file_time(0);
  EXPECT_EQ((static_cast<uint64_t>(zero.dwHighDateTime) << 32) | zero.dwLowDateTime, 116444736000000000ull);
  FILETIME later = tyk::time::unix_seconds_to_file_time(1614953229);
  EXPECT_EQ((static_cast<uint64_t>(later.dwHighDateTime) << 32) | later.dwLowDateTime,
            116444736000000000ull + 16149532290000000ull);
}

}  // namespace
