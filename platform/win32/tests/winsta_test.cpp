// winsta.dll's session information and the faults a test asks of an API.
#include <windows.h>


#include <cstring>

#include "kq/machine/machine.h"
#include "kq/machine/sessions.h"
#include "kq/testing/machine_test.h"

namespace kq::testing {
namespace {

using query_information = BOOLEAN(WINAPI*)(HANDLE, ULONG, int, PVOID, ULONG, PULONG);

// Loads winsta.dll for each test and looks up WinStationQueryInformationW by name. Both asserts
// stop the test if either step fails, and TearDown frees the library.
class WinstaTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    library_ = LoadLibraryA("winsta.dll");
    ASSERT_TRUE(library_);
    query_ = reinterpret_cast<query_information>(GetProcAddress(library_, "WinStationQueryInformationW"));
    ASSERT_TRUE(query_);
  }
  void TearDown() override {
    FreeLibrary(library_);
    MachineTest::TearDown();
  }
  HMODULE library_ = nullptr;
  query_information query_ = nullptr;
};

TEST_F(WinstaTest, TheLogonTimeStandsAtByte104) {
  // A known 64-bit logon time for session 1 lets both halves be checked at offset 104.
  kq::machine::set_session_logon_time(1, 0x0123456789ABCDEFLL);
  unsigned char buffer[1216];
  // The 0xCC fill shows which bytes the call writes; byte 0 reads 0 afterwards.
  std::memset(buffer, 0xCC, sizeof buffer);
  ULONG returned = 0;
  ASSERT_TRUE(query_(nullptr, 1, 8, buffer, sizeof buffer, &returned));
  EXPECT_EQ(returned, 1216u);
  FILETIME logon{};
  std::memcpy(&logon, buffer + 104, sizeof logon);
  // A FILETIME holds the low word first, so 0x0123456789ABCDEF splits into 0x89ABCDEF and
  // 0x01234567.
  EXPECT_EQ(logon.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(logon.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(buffer[0], 0);

  struct Case {
    ULONG session;
    int information_class;
    ULONG size;
    DWORD error;
  } refused[] = {{1, 9, 1216, ERROR_NOT_SUPPORTED}, {1, 8, 1215, ERROR_INSUFFICIENT_BUFFER}, {77, 8, 1216, 7022}};
  for (const auto& c : refused) {
    EXPECT_FALSE(query_(nullptr, c.session, c.information_class, buffer, c.size, &returned));
    EXPECT_EQ(GetLastError(), c.error) << c.session << " " << c.information_class << " " << c.size;
  }
}

TEST_F(WinstaTest, FaultsAskedThroughTheMachine) {
  // A fault key in the machine's metadata makes the named call fail with the given code, here 5.
  kq::machine::set_meta(kq::machine::db(), "fault.WinStationQueryInformationW", "5");
  unsigned char buffer[1216];
  ULONG returned = 0;
  EXPECT_FALSE(query_(nullptr, 1, 8, buffer, sizeof buffer, &returned));
  EXPECT_EQ(GetLastError(), 5u);

  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, 1);
  // A key naming a field overrides that field of a successful result. The key naming the whole
  // call then makes it fail with 31.
  kq::machine::set_meta(kq::machine::db(), "fault.GetSystemPowerStatus.ACLineStatus", "255");
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, 255);
  kq::machine::set_meta(kq::machine::db(), "fault.GetSystemPowerStatus", "31");
  EXPECT_FALSE(GetSystemPowerStatus(&status));
  EXPECT_EQ(GetLastError(), 31u);
}

}  // namespace
}  // namespace kq::testing
