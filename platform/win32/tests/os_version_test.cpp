#include <versionhelpers.h>
#include <windows.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/testing/environment.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace {

class OsVersion : public kq::testing::MachineTest {};

class OsVersionWin7 : public kq::testing::MachineTest {
 protected:
  std::string image_name() const override { return "win7-sp1-x86"; }
};

RTL_OSVERSIONINFOEXW rtl_version() {
  RTL_OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_SUCCESS);
  return v;
}

TEST_F(OsVersion, Windows10x64) {
  RTL_OSVERSIONINFOEXW v = rtl_version();
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
  EXPECT_EQ(v.dwBuildNumber, 19045u);
  EXPECT_EQ(v.wServicePackMajor, 0);
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  OSVERSIONINFOW small{};
  small.dwOSVersionInfoSize = 12;
  EXPECT_NE(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&small)), STATUS_SUCCESS);
  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);

  EXPECT_TRUE(IsWindows7SP1OrGreater());
  EXPECT_TRUE(IsWindows8Point1OrGreater());
  EXPECT_TRUE(IsWindows10OrGreater());
  EXPECT_FALSE(IsWindowsVersionOrGreater(10, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OLD_WIN_VERSION));

  USHORT process = 1, native = 0;
  ASSERT_TRUE(IsWow64Process2(reinterpret_cast<HANDLE>(-1), &process, &native));
  EXPECT_EQ(process, IMAGE_FILE_MACHINE_UNKNOWN) << "the tests are 64-bit processes";
  EXPECT_EQ(native, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(NtCurrentTeb()->Reserved2[19], nullptr);  // WOW32Reserved
}

TEST_F(OsVersionWin7, Windows7Sp1x86) {
  RTL_OSVERSIONINFOEXW v = rtl_version();
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 7601u);
  EXPECT_EQ(v.wServicePackMajor, 1);
  EXPECT_STREQ(v.szCSDVersion, L"Service Pack 1");

  EXPECT_TRUE(IsWindows7OrGreater());
  EXPECT_TRUE(IsWindows7SP1OrGreater());
  EXPECT_FALSE(IsWindowsVersionOrGreater(6, 1, 2));
  EXPECT_FALSE(IsWindows8OrGreater());
  EXPECT_TRUE(IsWindowsVistaOrGreater());

  // Exact and suite conditions.
  OSVERSIONINFOEXW want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwBuildNumber = 7601;
  want.wProductType = VER_NT_WORKSTATION;
  DWORDLONG mask = 0;
  VER_SET_CONDITION(mask, VER_BUILDNUMBER, VER_EQUAL);
  VER_SET_CONDITION(mask, VER_PRODUCT_TYPE, VER_EQUAL);
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_BUILDNUMBER | VER_PRODUCT_TYPE, mask));
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_BUILDNUMBER | VER_MAJORVERSION, mask)) << "no condition for the major";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ARGUMENTS));

  USHORT process = 1, native = 0;
  ASSERT_TRUE(IsWow64Process2(reinterpret_cast<HANDLE>(-1), &process, &native));
  EXPECT_EQ(process, IMAGE_FILE_MACHINE_UNKNOWN);
  EXPECT_EQ(native, IMAGE_FILE_MACHINE_I386);
  SYSTEM_INFO si;
  GetNativeSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
}

class ServerR2 : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"os": {"major": 5, "minor": 2, "product_type": 3, "server_r2": true}})");
  }
};

TEST_F(ServerR2, SystemMetricsComeFromTheImage) {
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
  EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN), 0);
  EXPECT_FALSE(IsWindowsVistaOrGreater());
}

// SM_SHUTTINGDOWN follows the machine's shutdown: set while kqmachine shutdown runs,
// cleared when it ends.
TEST_F(ServerR2, ShuttingDownFollowsTheMachine) {
  {
    kq::machine::Transaction t(kq::machine::db());
    kq::machine::set_meta(t.conn(), "shutting_down", "1");
    t.commit();
  }
  EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN), 1);
  EXPECT_EQ(run_tool("kqmachine shutdown"), 0);
  EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN), 0);
}

// Code that runs while a program ends (a static destructor, then a crash filter) is still
// answered, never left faulting or hanging in the version query; several programs end at
// once, with freed memory overwritten so that a use after the end shows.
TEST_F(OsVersion, IsAnsweredWhileAProgramEnds) {
  std::vector<std::unique_ptr<kq::testing::HostProcess>> programs;
  {
    kq::testing::ScopedEnvironment perturb({std::pair<const char*, const char*>{"MALLOC_PERTURB_", "165"}});
    for (int i = 0; i < 8; ++i)
      programs.push_back(std::make_unique<kq::testing::HostProcess>("late_version_program", std::vector<std::string>{}));
  }
  for (auto& program : programs) {
    std::string ready, end;
    ASSERT_TRUE(program->read_line(&ready, 60000));
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    ASSERT_TRUE(program->read_line(&end, 60000)) << "no answer as the program ended";
    EXPECT_EQ(end, "end " + ready.substr(6));
    EXPECT_EQ(program->wait(), 0);
  }
}

// A test makes GetVersionExW fail with a code of its choosing; RtlGetVersion still answers.
class VersionQueryFails : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"os": {"get_version_ex_error": 1150}})");
  }
};

TEST_F(VersionQueryFails, GetVersionExWFailsWithTheImagesCode) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
  EXPECT_EQ(GetLastError(), DWORD(1150));
  EXPECT_EQ(rtl_version().dwMajorVersion, 10u);
}

}  // namespace
