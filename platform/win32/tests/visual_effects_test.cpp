#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "desktop_fixture.h"

namespace {

using kq::testing::DesktopMachineTest;
using kq::testing::kUserSid;

constexpr wchar_t kDesktop[] = L"\\Control Panel\\Desktop";

class VisualEffectsTest : public DesktopMachineTest {
 protected:
  // LocalSystem (this process) has the same settings as the session's user to begin with.
  Json::Value image_overrides() const override {
    Json::Value o = DesktopMachineTest::image_overrides();
    o["registry"]["HKU\\S-1-5-18\\Control Panel\\Desktop"] = kq::testing::json(
        R"({"UserPreferencesMask": {"type": "REG_BINARY", "data": "9e3e078012000000"},
            "DragFullWindows": "1", "FontSmoothing": "2"})");
    o["registry"]["HKU\\S-1-5-18\\Control Panel\\Desktop\\WindowMetrics"] = kq::testing::json(R"({"MinAnimate": "1"})");
    return o;
  }

  static uint64_t mask(const std::wstring& sid) {
    uint64_t m = 0;
    DWORD size = sizeof m, type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_USERS, (sid + kDesktop).c_str(), L"UserPreferencesMask", RRF_RT_REG_BINARY, &type, &m,
                           &size),
              ERROR_SUCCESS);
    return m;
  }

  static std::wstring text(const std::wstring& key, const wchar_t* value) {
    WCHAR buf[64] = {};
    DWORD size = sizeof buf;
    EXPECT_EQ(RegGetValueW(HKEY_USERS, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
    return buf;
  }

  static BOOL get(UINT action) {
    BOOL v = 2;
    EXPECT_TRUE(SystemParametersInfoW(action, 0, &v, 0)) << std::hex << action;
    return v;
  }
};

TEST_F(VisualEffectsTest, OnOffEffectsAreBitsOfTheUsersPreferencesMask) {
  struct Row {
    UINT get, set;
    int bit;
  };
  // The effects of the product's mask that live in UserPreferencesMask.
  const Row rows[] = {{SPI_GETCLIENTAREAANIMATION, SPI_SETCLIENTAREAANIMATION, 33},
                      {SPI_GETMENUANIMATION, SPI_SETMENUANIMATION, 1},
                      {SPI_GETCURSORSHADOW, SPI_SETCURSORSHADOW, 13},
                      {SPI_GETDROPSHADOW, SPI_SETDROPSHADOW, 18},
                      {SPI_GETCOMBOBOXANIMATION, SPI_SETCOMBOBOXANIMATION, 2},
                      {SPI_GETCLEARTYPE, SPI_SETCLEARTYPE, 36},
                      {SPI_GETLISTBOXSMOOTHSCROLLING, SPI_SETLISTBOXSMOOTHSCROLLING, 3},
                      {SPI_GETMENUFADE, SPI_SETMENUFADE, 9},
                      {SPI_GETTOOLTIPFADE, SPI_SETTOOLTIPFADE, 12},
                      {SPI_GETSELECTIONFADE, SPI_SETSELECTIONFADE, 10},
                      {SPI_GETUIEFFECTS, SPI_SETUIEFFECTS, 31}};
  const uint64_t initial = 0x000000128007'3E9Eull;
  ASSERT_EQ(mask(L"S-1-5-18"), initial);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.get);
    uint64_t bit = 1ull << r.bit;
    EXPECT_EQ(get(r.get), TRUE);
    ASSERT_TRUE(SystemParametersInfoW(r.set, 0, reinterpret_cast<PVOID>(FALSE), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
    EXPECT_EQ(get(r.get), FALSE);
    EXPECT_EQ(mask(L"S-1-5-18"), initial & ~bit);
    ASSERT_TRUE(SystemParametersInfoW(r.set, 0, reinterpret_cast<PVOID>(TRUE), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
    EXPECT_EQ(mask(L"S-1-5-18"), initial);
  }
  // The user's own settings were not touched.
  EXPECT_EQ(mask(kUserSid), initial);
}

TEST_F(VisualEffectsTest, OtherEffectsAreValuesBesideTheMask) {
  const std::wstring desktop = std::wstring(L"S-1-5-18") + kDesktop;
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETDRAGFULLWINDOWS, FALSE, nullptr, SPIF_UPDATEINIFILE));
  EXPECT_EQ(get(SPI_GETDRAGFULLWINDOWS), FALSE);
  EXPECT_EQ(text(desktop, L"DragFullWindows"), L"0");
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETFONTSMOOTHING, FALSE, nullptr, SPIF_UPDATEINIFILE));
  EXPECT_EQ(get(SPI_GETFONTSMOOTHING), FALSE);
  EXPECT_EQ(text(desktop, L"FontSmoothing"), L"0");
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETFONTSMOOTHING, TRUE, nullptr, SPIF_UPDATEINIFILE));
  EXPECT_EQ(text(desktop, L"FontSmoothing"), L"2");

  ANIMATIONINFO ai{sizeof ai, 1};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETANIMATION, sizeof ai, &ai, 0));
  EXPECT_EQ(ai.iMinAnimate, 1);
  ai.iMinAnimate = 0;
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETANIMATION, sizeof ai, &ai, SPIF_UPDATEINIFILE));
  EXPECT_EQ(text(desktop + L"\\WindowMetrics", L"MinAnimate"), L"0");
  ai.cbSize = 4;
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETANIMATION, sizeof ai, &ai, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SystemParametersInfoW(0x7777, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(VisualEffectsTest, AChangeNotWrittenToTheProfileHoldsForTheSession) {
  const uint64_t initial = mask(L"S-1-5-18");
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETMENUANIMATION, 0, reinterpret_cast<PVOID>(FALSE), 0));
  EXPECT_EQ(get(SPI_GETMENUANIMATION), FALSE);
  EXPECT_EQ(mask(L"S-1-5-18"), initial);
  // Another process of this user in this session sees the live value...
  std::string line;
  ASSERT_EQ(run_helper(L"spi-get 0x1002", &line, 0), 0u);
  EXPECT_EQ(line, "0");
  // ...the same user's profile elsewhere does not change, and writing the profile ends it.
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETDROPSHADOW, 0, reinterpret_cast<PVOID>(FALSE), SPIF_UPDATEINIFILE));
  EXPECT_EQ(mask(L"S-1-5-18"), initial & ~(1ull << 1) & ~(1ull << 18));
  EXPECT_EQ(get(SPI_GETMENUANIMATION), FALSE);
}

TEST_F(VisualEffectsTest, AProgramOfTheSessionsUserChangesThatUsersSettings) {
  std::string line;
  ASSERT_EQ(run_helper(L"spi-get 0x1024", &line), 0u);
  EXPECT_EQ(line, "1");
  ASSERT_EQ(run_helper(L"spi-set 0x1025 0 3", &line), 0u) << line;
  ASSERT_EQ(run_helper(L"spi-set 0x25 0 3", &line), 0u) << line;
  EXPECT_EQ(mask(kUserSid), 0x000000128003'3E9Eull);  // drop shadow (bit 18) off
  EXPECT_EQ(text(std::wstring(kUserSid) + kDesktop, L"DragFullWindows"), L"0");
  ASSERT_EQ(run_helper(L"spi-get 0x1024", &line), 0u);
  EXPECT_EQ(line, "0");
  EXPECT_EQ(get(SPI_GETDROPSHADOW), TRUE);  // LocalSystem's own is unchanged
}

TEST_F(VisualEffectsTest, SendChangeTellsTheSessionsWindows) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = L"KqSettingsListener";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND h = CreateWindowExW(0, wc.lpszClassName, L"listener", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETMENUFADE, 0, reinterpret_cast<PVOID>(FALSE), SPIF_UPDATEINIFILE));
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, h, 0, 0, PM_REMOVE));
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETMENUFADE, 0, reinterpret_cast<PVOID>(TRUE), SPIF_SENDCHANGE));
  ASSERT_TRUE(PeekMessageW(&m, h, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_SETTINGCHANGE));
  EXPECT_EQ(m.wParam, static_cast<WPARAM>(SPI_SETMENUFADE));
  DestroyWindow(h);
  UnregisterClassW(wc.lpszClassName, GetModuleHandleW(nullptr));
}

}  // namespace
