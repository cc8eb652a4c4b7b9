// The display panel "\\.\LCD": its brightness query answers the active scheme's display
// brightness for AC and DC, with the policy of the present power source.
#include <windows.h>

#include <ntddvdeo.h>
#include <powrprof.h>

#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"

namespace kq::testing {
namespace {

using DisplayPanelTest = MachineTest;

// One brightness query's outcome: the call's result, its error or 0, the byte count and the
// DISPLAY_BRIGHTNESS filled in.
struct Answer {
  BOOL ok;
  DWORD error, returned;
  DISPLAY_BRIGHTNESS b;
};

// Opens \\.\LCD for each query and closes it afterwards, so each answer reflects the scheme and
// power source at that moment; out_size lets a test shrink the buffer.
Answer query(DWORD out_size = sizeof(DISPLAY_BRIGHTNESS)) {
  HANDLE lcd = CreateFileW(L"\\\\.\\LCD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(lcd, INVALID_HANDLE_VALUE);
  Answer a{};
  a.ok = DeviceIoControl(lcd, IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS, nullptr, 0, &a.b, out_size, &a.returned, nullptr);
  a.error = a.ok ? 0 : GetLastError();
  CloseHandle(lcd);
  return a;
}

TEST_F(DisplayPanelTest, BrightnessFollowsTheActiveSchemeAndThePowerSource) {
  EXPECT_EQ(IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS, 0x230498u);
  Answer a = query();
  ASSERT_TRUE(a.ok);
  // Three bytes: the policy, then the AC and the DC brightness.
  EXPECT_EQ(a.returned, 3u);
  // Balanced: 100 % on AC, 75 % on battery.
  EXPECT_EQ(a.b.ucDisplayPolicy, DISPLAYPOLICY_AC);
  EXPECT_EQ(a.b.ucACBrightness, 100);
  EXPECT_EQ(a.b.ucDCBrightness, 75);

  // Only the DC value of the max power savings scheme is written; the AC value of 60 is that
  // scheme's own.
  ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &GUID_MAX_POWER_SAVINGS, &GUID_VIDEO_SUBGROUP,
                                   &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 35),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &GUID_MAX_POWER_SAVINGS), static_cast<DWORD>(ERROR_SUCCESS));
  // With AC offline the policy switches to DC.
  kq::machine::power::set_ac_online(false);
  a = query();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.b.ucDisplayPolicy, DISPLAYPOLICY_DC);
  EXPECT_EQ(a.b.ucACBrightness, 60);
  EXPECT_EQ(a.b.ucDCBrightness, 35);
}

TEST_F(DisplayPanelTest, ASmallBufferOrAnotherControlFails) {
  Answer a = query(2);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The device name matches whatever its case.
  HANDLE lcd = CreateFileW(L"\\\\.\\lcd", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lcd, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  BYTE out[16];
  // Another video control code is not served, even with room for its answer.
  EXPECT_FALSE(DeviceIoControl(lcd, 0x230494, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(lcd);
}

}  // namespace
}  // namespace kq::testing
