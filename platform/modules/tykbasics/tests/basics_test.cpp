// The maker's common library: hardware identifier, shared mutexes, initialisation.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>

#include "kq/testing/machine_test.h"
#include "tyk/basics.h"

namespace {

const char kOverrides[] = R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykbasics"]}]})";

class BasicsTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override { return kq::testing::json(kOverrides); }
  template <class F>
  F function(const char* name) {
    if (!library_) library_ = LoadLibraryW(L"tykbasics.dll");
    return reinterpret_cast<F>(GetProcAddress(library_, name));
  }
  HMODULE library_ = nullptr;
};

using Id = std::array<BYTE, 32>;

TEST_F(BasicsTest, HardwareIdIsAStableHashOfTheMachine) {
  auto get = function<decltype(&::GetHardwareId)>("GetHardwareId");
  ASSERT_NE(get, nullptr);
  Id first{}, again{}, short_id{};
  ASSERT_EQ(get(short_id.data(), first.data()), 0);
  ASSERT_EQ(get(nullptr, again.data()), 0);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, Id{});
  EXPECT_NE(std::memcmp(first.data(), short_id.data(), 16), 0);
  EXPECT_EQ(std::all_of(short_id.begin() + 16, short_id.end(), [](BYTE b) { return b == 0; }), true);

  // Another machine, another identifier.
  Id other{};
  {
    Json::Value overrides = kq::testing::json(kOverrides);
    overrides["computer_name"] = "KQ-OTHER";
    kq::testing::TempMachine machine(overrides);
    ASSERT_EQ(get(nullptr, other.data()), 0);
  }
  EXPECT_NE(first, other);
}

TEST_F(BasicsTest, SharedMutexIsOneObjectPerIdentifier) {
  auto create = function<decltype(&::secCreateSharedMutex)>("secCreateSharedMutex");
  ASSERT_NE(create, nullptr);
  HANDLE first = create(nullptr, FALSE, 0xAB12, TRUE);
  ASSERT_NE(first, nullptr);
  HANDLE second = create(nullptr, FALSE, 0xAB12, TRUE);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  DWORD other_wait = 0;
  std::thread([&] { other_wait = WaitForSingleObject(second, 0); }).join();
  EXPECT_EQ(other_wait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(first));
  HANDLE unrelated = create(nullptr, FALSE, 0xAB13, TRUE);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  for (HANDLE h : {first, second, unrelated}) CloseHandle(h);
}

TEST_F(BasicsTest, InitialisationNeedsAnAttachedUser) {
  auto main = function<decltype(&::tykbasicsDllMain)>("tykbasicsDllMain");
  auto init = function<decltype(&::basicsInit)>("basicsInit");
  auto release = function<decltype(&::basicsFree)>("basicsFree");
  ASSERT_TRUE(main && init && release);
  EXPECT_EQ(init(4), ERROR_INVALID_STATE);
  EXPECT_EQ(main(1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(init(4), 0);
  release(0);
  EXPECT_EQ(main(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(init(4), ERROR_INVALID_STATE);
  EXPECT_EQ(main(7, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
