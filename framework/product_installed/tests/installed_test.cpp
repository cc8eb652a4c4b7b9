// The installed-product probe against machines holding the products' traces: registry
// values and keys in either view, the suites' setup.ini groups, the installer service's
// groups, and the combinations it refuses.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "product_installed/installed.h"
#include "utils/files.h"
#include "utils/registry.h"

namespace {

namespace pi = tyk::framework::product_installed;

// The two views a trace can be planted in. The probe reads both in set orders, so each case states
// which one it writes.
constexpr REGSAM k64 = KEY_WOW64_64KEY;
constexpr REGSAM k32 = KEY_WOW64_32KEY;

// A trace in HKEY_LOCAL_MACHINE: a string value, or (value null) the key alone.
struct Trace {
  REGSAM view;
  const wchar_t* key;
  // Null plants the key alone, with no named value.
  const wchar_t* value;
  // Most probes check only that the value exists; SetupFolder traces carry the suite folder here
  // instead.
  const wchar_t* data = L"1";
};

// A setup.ini to write into folder; the probe finds it only through a SetupFolder trace naming the
// same folder.
struct SetupIni {
  const wchar_t* folder;
  const char* content;
};

// One parameter row. external selects is_external_product_installed, which takes no flags; number
// is the product or external product number.
struct Case {
  const char* what;
  bool external;
  int32_t brand;
  int32_t number;
  uint32_t flags;
  std::vector<Trace> traces;
  std::vector<SetupIni> files;
  bool expected;
};

// Lets gtest show the row's description when a case fails.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

// These must match the probe's suite keys, because the rows plant their SetupFolder and Version
// traces under them.
const wchar_t kZentuSuite[] = L"SOFTWARE\\Zentu Software\\Zentu";
const wchar_t kPellamSuite[] = L"SOFTWARE\\PELLAM\\Bastide";
// A macro, so that it joins the adjacent literals below into one string at compile time.
#define UNINSTALL L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"

// Rows that expect false plant a trace just beside the rule: another brand's key, the wrong view,
// a group value of 2, a missing flag, or a value other than the one probed. Brand 3 takes the
// Zentu keys, so its VPN is found through the Zentu setup.ini. Brand 2's VPN ignores
// check_component even when setup.ini lists it. Product 8 rows assume the installer service is
// off, so setup.ini answers through a 64-bit SetupFolder.
const Case kCases[] = {
    {"the Zentu suite by its version, 32-bit view", false, 1, 0, 255, {{k32, kZentuSuite, L"Version"}}, {}, true},
    {"the Pellam suite for brand 2", false, 2, 0, 255, {{k64, kPellamSuite, L"Version"}}, {}, true},
    {"the Pellam suite does not count for brand 1", false, 1, 0, 255, {{k64, kPellamSuite, L"Version"}}, {}, false},
    {"a suite key without its version", false, 1, 0, 255, {{k64, kZentuSuite, L"SetupFolder"}}, {}, false},
    {"the VPN's own key", false, 1, 2, pi::check_standalone, {{k64, L"SOFTWARE\\Zentu Software\\Tunnelmark", nullptr}},
     {}, true},
    {"the VPN without flags", false, 1, 2, 0, {{k64, L"SOFTWARE\\Zentu Software\\Tunnelmark", nullptr}}, {}, false},
    {"the VPN as a component of the suite", false, 3, 2, pi::check_component,
     {{k32, kZentuSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_tunnelmark=1\r\n"}}, true},
    {"the VPN's component not asked for", false, 1, 2, pi::check_standalone,
     {{k32, kZentuSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_tunnelmark=1\r\n"}}, false},
    {"the Pellam VPN's own key", false, 2, 2, pi::check_standalone, {{k32, L"SOFTWARE\\PELLAM\\Veilgate", nullptr}},
     {}, true},
    {"the Pellam VPN is no component", false, 2, 2, pi::check_component,
     {{k32, L"SOFTWARE\\PELLAM\\Veilgate", nullptr}, {k32, kPellamSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_tunnelmark=1\r\n"}}, false},
    {"the Pellam clean-up product by its old key, 32-bit view only", false, 2, 4, 255,
     {{k32, L"SOFTWARE\\PELLAM\\QZL", L"InstallPath"}}, {}, true},
    {"the old key in the 64-bit view does not count", false, 2, 4, 255,
     {{k64, L"SOFTWARE\\PELLAM\\QZL", L"InstallPath"}}, {}, false},
    {"the clean-up product", false, 4, 4, 255, {{k64, L"SOFTWARE\\Zentu Software\\Revlane", L"Version"}}, {}, true},
    {"password protection for brand 1 is never there", false, 1, 8, 255,
     {{k32, kPellamSuite, L"SetupFolder", L"C:\\Suite"}}, {{L"C:\\Suite", "[product.groups]\r\nais_cmp_kxo=1\r\n"}},
     false},
    {"password protection in the Pellam suite", false, 2, 8, 255, {{k64, kPellamSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_kxo=1\r\n"}}, true},
    {"password protection not asked for as a component", false, 2, 8, pi::check_standalone,
     {{k64, kPellamSuite, L"SetupFolder", L"C:\\Suite"}}, {{L"C:\\Suite", "[product.groups]\r\nais_cmp_kxo=1\r\n"}},
     false},
    {"the password manager in the Zentu suite", false, 1, 9, 255, {{k32, kZentuSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_ldgm=1\r\n"}}, true},
    {"the password manager's group value 2", false, 1, 9, 255, {{k32, kZentuSuite, L"SetupFolder", L"C:\\Suite"}},
     {{L"C:\\Suite", "[product.groups]\r\nais_cmp_ldgm=2\r\n"}}, false},
    {"the password manager without a setup folder", false, 1, 9, 255, {}, {}, false},
    {"the password manager for brand 2 is never there", false, 2, 9, 255,
     {{k32, kZentuSuite, L"SetupFolder", L"C:\\Suite"}}, {{L"C:\\Suite", "[product.groups]\r\nais_cmp_ldgm=1\r\n"}},
     false},
    {"this product", false, 3, 10, 255, {{k32, L"SOFTWARE\\Zentu Software\\Kilnquest", L"Version"}}, {}, true},
    {"this product without its version value", false, 1, 10, 255, {}, {}, false},
    {"the breach product", false, 2, 11, 255, {{k64, L"SOFTWARE\\PELLAM\\Leakwatch", L"Version"}}, {}, true},
    {"the anti-tracking product of brand 1", false, 1, 12, 255,
     {{k32, UNINSTALL L"ZentuTrailfreePremium", nullptr}}, {}, true},
    {"the anti-tracking product of brand 4", false, 4, 12, 255, {{k64, UNINSTALL L"Quorrel Masklet", nullptr}},
     {}, true},
    {"the anti-tracking product of brand 2", false, 2, 12, 255, {{k64, UNINSTALL L"PELLAMTrailfree", nullptr}},
     {}, true},
    {"another brand's anti-tracking key", false, 1, 12, 255, {{k64, UNINSTALL L"PELLAMTrailfree", nullptr}},
     {}, false},
    {"the driver updater", false, 2, 13, 255, {{k32, L"SOFTWARE\\PELLAM\\Patchmill", L"Version"}}, {}, true},
    {"the external driver updater of brand 3 is the Zentu one", true, 3, 0, 0,
     {{k64, UNINSTALL L"Zentu Patchmill", L"InstallLocation"}}, {}, true},
    {"the external driver updater of brand 2", true, 2, 0, 0,
     {{k32, UNINSTALL L"PELLAM Patchmill", L"InstallLocation"}}, {}, true},
    {"the external driver updater needs its install location", true, 1, 0, 0,
     {{k32, UNINSTALL L"Zentu Patchmill", L"DisplayName"}}, {}, false},
    {"the external anti-tracking product", true, 1, 1, 0, {{k64, UNINSTALL L"ZentuTrailfreePremium", nullptr}},
     {}, true},
};

// Parameterised over kCases through WithParamInterface; MachineTest is the base for each of these
// fixtures.
class InstalledTest : public kq::testing::MachineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(InstalledTest, AnswersFromTheMachinesTraces) {
  // The current row of kCases.
  const Case& c = GetParam();
  for (const Trace& t : c.traces)
    ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, t.key, t.value ? t.value : L"", t.data, REG_SZ, t.view));
  for (const SetupIni& f : c.files) {
    // The folder chain must exist before setup.ini can be written into it.
    ASSERT_TRUE(tyk::files::create_directory_chain(f.folder));
    std::string content = f.content;
    // The content goes in with its size and without a trailing zero, keeping the \r\n line ends as
    // written.
    set_file_content(tyk::files::path_combine(f.folder, L"setup.ini"), content.data(), content.size());
  }
  // Goes through the factory, so the object under test is the one create hands out.
  std::unique_ptr<pi::installed_intf> probe = pi::factory().create();
  // flags are passed only to the product query; external rows set them to 0.
  bool found = c.external ? probe->is_external_product_installed(c.brand, c.number)
                          : probe->is_product_installed(c.brand, c.number, c.flags);
  EXPECT_EQ(found, c.expected);
}

// One test instance per row of kCases; PrintTo supplies the readable description.
INSTANTIATE_TEST_SUITE_P(Products, InstalledTest, ::testing::ValuesIn(kCases));

class UnsupportedTest : public kq::testing::MachineTest {};

// Each refused combination must throw tyk::exceptions::error with ERROR_NOT_SUPPORTED and exactly
// the formatted text. Brand 3 has no anti-tracking name, so both its product 12 and its external
// product 1 fail, and the latter's text names product 12.
TEST_F(UnsupportedTest, CombinationsWithoutARuleFailWithErrorFifty) {
  struct Refused {
    bool external;
    int32_t brand;
    int32_t number;
    const char* text;
  } cases[] = {
      {false, 1, 1, "Support for brand 1 and product 1 is not implemented yet."},
      {false, 2, 3, "Support for brand 2 and product 3 is not implemented yet."},
      {false, 1, 5, "Support for brand 1 and product 5 is not implemented yet."},
      {false, 1, 6, "Support for brand 1 and product 6 is not implemented yet."},
      {false, 4, 7, "Support for brand 4 and product 7 is not implemented yet."},
      {false, 1, 14, "Support for brand 1 and product 14 is not implemented yet."},
      {false, 1, -1, "Support for brand 1 and product -1 is not implemented yet."},
      {false, 3, 12, "Support for brand 3 and product 12 is not implemented yet."},
      {true, 3, 1, "Support for brand 3 and product 12 is not implemented yet."},
      {true, 1, 2, "Support for brand 1 and external product 2 is not implemented yet."},
      {true, 2, -1, "Support for brand 2 and external product -1 is not implemented yet."},
  };
  // One instance serves every row, since it holds no state between calls.
  pi::installed probe;
  for (const auto& c : cases) {
    try {
      if (c.external)
        probe.is_external_product_installed(c.brand, c.number);
      else
        probe.is_product_installed(c.brand, c.number, 255);
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << c.text << ": no error";
    } catch (const tyk::exceptions::error& e) {
      // code() is compared as unsigned, so the Win32 constant is cast to match.
      EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_NOT_SUPPORTED)) << c.text;
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// A product managed by the installer service finds components in the groups it keeps
// for the running product's brand suite.
class InstallerServiceTest : public kq::testing::MachineTest {
 protected:
  // Sets the PrennaEnabled flag and gives the zentu-av groups ldgm, kxo and tunnelmark, each 1; no
  // suite SetupFolder is planted.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({
      "registry": {"HKLM\\SOFTWARE\\Classes\\ZentuPersistentStorage": {"PrennaEnabled": 1}},
      "folders": ["C:\\ProgramData\\Zentu Software\\Prenna\\zentu-av"],
      "files": [{"path": "C:\\ProgramData\\Zentu Software\\Prenna\\zentu-av\\prenna.ini",
                 "content": "[zentu-av]\r\ninstalled=1\r\n\r\n[zentu-av.groups]\r\nais_cmp_ldgm=1\r\nais_cmp_kxo=1\r\nais_cmp_tunnelmark=1\r\n"}]
    })");
  }
  // Runs the probe tool with the arguments, requires exit code 0 and returns the single line it
  // printed, such as "true\n".
  std::string ask(const std::string& arguments) {
    std::string output;
    EXPECT_EQ(run_tool("product_installed_probe " + arguments, &output), 0) << output;
    return output;
  }
};

TEST_F(InstallerServiceTest, ComponentsComeFromTheInstallerServicesGroups) {
  // Brand 1, product 9 with check_component is answered by ais_cmp_ldgm=1 in the zentu-av groups.
  EXPECT_EQ(ask("product 1 9 255"), "true\n");
  // The running product's brand chooses the suite, whatever brand is asked about.
  EXPECT_EQ(ask("product 2 8 255"), "true\n");
  // Flags 2 lack check_component, so product 8 is false before any group is read.
  EXPECT_EQ(ask("product 2 8 2"), "false\n");
  // The VPN always reads the suite's setup.ini, which this machine lacks.
  EXPECT_EQ(ask("product 1 2 1"), "false\n");
  // Product 6 has no rule, so the tool prints the caught error's code and text.
  EXPECT_EQ(ask("product 1 6 255"), "error 50 Support for brand 1 and product 6 is not implemented yet.\n");
}

}  // namespace
