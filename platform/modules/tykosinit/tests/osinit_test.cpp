/*
 * Drives the OS library's start and end calls through its exported function. An end without a
 * start is refused, and the first start sets the three error-mode flags. The mode that was in
 * force before the first start comes back only at the last end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "tyk/osinit.h"

namespace {

class OsInitTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykosinit"]}]})");
  }
};

TEST_F(OsInitTest, SessionsAreCountedAndRestoreTheErrorMode) {
  HMODULE library = LoadLibraryW(L"tykosinit.dll");
  ASSERT_NE(library, nullptr);
  auto session = reinterpret_cast<decltype(&::tykosinitInitialize)>(GetProcAddress(library, "tykosinitInitialize"));
  ASSERT_NE(session, nullptr);
  // A known mode of 0 gives the last end a value to restore and to compare against.
  SetErrorMode(0);
  EXPECT_FALSE(session(0));  // an end without a start
  EXPECT_TRUE(session(1));
  UINT during = GetErrorMode();
  EXPECT_EQ(during, static_cast<UINT>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX));
  EXPECT_TRUE(session(1));
  EXPECT_TRUE(session(0));
  EXPECT_EQ(GetErrorMode(), during);  // one session is still open
  EXPECT_TRUE(session(0));
  EXPECT_EQ(GetErrorMode(), 0u);
  FreeLibrary(library);
}

}  // namespace
