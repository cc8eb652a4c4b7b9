/*
 * Tests OS version reporting by running a probe process in machines built from different images
 * and overrides, and comparing the lines it prints. The display name comes first, then the version
 * thresholds and whether the process is x86, then the native platform number. Separate tests cover
 * the tables that map image machine codes to platform numbers and names, and environment variable
 * reads that throw with the system error code.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "utils/environment.h"
#include "utils/os_version.h"

namespace {

namespace os = tyk::environment::os_version;
using tyk::exceptions::error;

// The facts a process of the machine reads once per process: each case runs the probe
// in a machine of its own.
struct Machine {
  const char* name;
  // The image name and the JSON override text are handed to the fixture through image_name() and
  // image_overrides().
  std::string image;
  std::string overrides;
  std::vector<std::string> facts;  // display name, then the probe's flags
};

// Lets gtest print a parameter as its short case name instead of raw bytes.
void PrintTo(const Machine& m, std::ostream* out) { *out << m.name; }

class OsVersionOf : public kq::testing::MachineTest, public ::testing::WithParamInterface<Machine> {
 protected:
  std::string image_name() const override { return GetParam().image; }
  Json::Value image_overrides() const override { return kq::testing::json(GetParam().overrides); }
};

TEST_P(OsVersionOf, DisplayNameAndThresholds) {
  kq::testing::HostProcess probe("fw_utils_probe", {"os-version"});
  std::vector<std::string> lines;
  std::string line;
  while (probe.read_line(&line)) lines.push_back(line);
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_EQ(lines, GetParam().facts);
}

// The flag set shared by the Windows 10 family. "8.1" is an exact-version check and is 1 only for
// the Windows81 case.
const std::vector<std::string> kWindows10Flags = {"vista+ 1", "7sp1+ 1", "8+ 1", "8.1+ 1", "8.1 0", "x86 0"};

// Builds the expected lines: the display name, the flags, then "native N". N uses the platform
// numbers from the table test below: 1 is x86, 2 is x64, 5 is arm64.
std::vector<std::string> facts(std::string name, std::vector<std::string> flags, int native) {
  flags.insert(flags.begin(), name);
  flags.push_back("native " + std::to_string(native));
  return flags;
}

INSTANTIATE_TEST_SUITE_P(
    Images, OsVersionOf,
    ::testing::Values(
        Machine{"Windows10x64", "default", "{}", facts("Windows 10 (10.0.19045) x64", kWindows10Flags, 2)},
        Machine{"Windows7Sp1x86", "win7-sp1-x86", "{}",
                facts("Windows 7 SP1 x86", {"vista+ 1", "7sp1+ 1", "8+ 0", "8.1+ 0", "8.1 0", "x86 1"}, 1)},
        Machine{"Windows7x64WithoutServicePack", "default",
                R"({"os": {"major": 6, "minor": 1, "build": 7600, "service_pack_major": 0}})",
                facts("Windows 7 x64", {"vista+ 1", "7sp1+ 0", "8+ 0", "8.1+ 0", "8.1 0", "x86 0"}, 2)},
        Machine{"Windows81", "default", R"({"os": {"major": 6, "minor": 3, "build": 9600}})",
                facts("Windows 8.1 x64", {"vista+ 1", "7sp1+ 1", "8+ 1", "8.1+ 1", "8.1 1", "x86 0"}, 2)},
        Machine{"Windows11ReportsItselfAs10", "default", R"({"os": {"build": 22631}})",
                facts("Windows 10 (10.0.22631) x64", kWindows10Flags, 2)},
        Machine{"Server2019", "default", R"({"os": {"build": 17763, "product_type": 3}})",
                facts("Windows Server 2019 (10.0.17763) x64", kWindows10Flags, 2)},
        Machine{"Server2016", "default", R"({"os": {"build": 14393, "product_type": 2}})",
                facts("Windows Server 2016 (10.0.14393) x64", kWindows10Flags, 2)},
        Machine{"Server2003R2", "default", R"({"os": {"major": 5, "minor": 2, "product_type": 3, "server_r2": true,
                                                     "service_pack_major": 2, "build": 3790}})",
                facts("Windows Server 2003 R2 SP2 x64", {"vista+ 0", "7sp1+ 0", "8+ 0", "8.1+ 0", "8.1 0", "x86 0"}, 2)},
        Machine{"UnknownVersion", "default", R"({"os": {"major": 11, "minor": 2, "build": 30000}})",
                facts("Windows 11.2.30000 x64", {"vista+ 1", "7sp1+ 1", "8+ 1", "8.1+ 1", "8.1 0", "x86 0"}, 2)},
        Machine{"Arm64", "default", R"({"os": {"arch": "arm64"}})",
                facts("Windows 10 (10.0.19045) arm64", kWindows10Flags, 5)}),
    [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.name); });

TEST(OsVersionTables, PlatformNamesAndMachines) {
  struct Case {
    unsigned machine;
    int platform;
    const wchar_t* name;
  } cases[] = {{0x014C, 1, L"x86"}, {0x8664, 2, L"x64"}, {0x0200, 3, L"ia64"}, {0x01C4, 4, L"arm"}, {0xAA64, 5, L"arm64"}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::platform_from_image_machine(c.machine), c.platform);
    EXPECT_EQ(os::get_platform_name(c.platform), c.name);
  }
  try {
    // The number 6 is past the last platform, so it throws error code 0xFFFFFFFF and the message
    // names the number.
    os::get_platform_name(6);
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
    EXPECT_STREQ(e.what(), "Unable to translate platform name (6)!");
  }
  try {
    // The message shows the machine code in decimal: 0x1234 = 4660.
    os::platform_from_image_machine(0x1234);
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    EXPECT_EQ(e.code(), unsigned(ERROR_UNSUPPORTED_TYPE));
    EXPECT_STREQ(e.what(), "Unable to convert image machine (4660) to platform enumeration!");
  }
}

using EnvironmentVariables = kq::testing::MachineTest;

TEST_F(EnvironmentVariables, ReadOrThrowWithTheSystemCode) {
  EXPECT_EQ(tyk::environment::get_variable(L"SystemRoot"), L"C:\\Windows");
  // The name is matched without regard to case.
  EXPECT_EQ(tyk::environment::get_variable(L"systemroot"), L"C:\\Windows");
  SetEnvironmentVariableW(L"KQ_LONG", std::wstring(32767, L'v').c_str());
  // A value of 32767 characters comes back whole, not cut short.
  EXPECT_EQ(tyk::environment::get_variable(L"KQ_LONG").size(), 32767u);
  try {
    // An undefined variable throws with ERROR_ENVVAR_NOT_FOUND, and the message quotes its name.
    tyk::environment::get_variable(L"KQ_UNDEFINED");
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    EXPECT_EQ(e.code(), unsigned(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Unable to retrieve environment variable 'KQ_UNDEFINED'!");
  }
}

}  // namespace
