// The hardware identifier read from the maker's common library.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>

#include "exceptions/hardware_id.h"
#include "kq/testing/machine_test.h"
#include "tyk/basics.h"

namespace {

using Id = std::array<BYTE, 32>;

class HardwareIdTest : public kq::testing::MachineTest {
 protected:
  // Libraries the machine image provides from System32; the derived fixture overrides this to take
  // the common library away.
  virtual const char* libraries() const { return R"(["tykbasics"])"; }
  // The list is spliced into the image's JSON overrides as the names in the System32 folder.
  Json::Value image_overrides() const override {
    return kq::testing::json(std::string(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": )") +
                             libraries() + "}]}");
  }
};

TEST_F(HardwareIdTest, IsTheCommonLibrarysIdentifier) {
  Id id;
  id.fill(0xCC);
  EXPECT_EQ(tyk::system::get_hardware_id(id.data()), 0);
  EXPECT_NE(id, Id{});

  HMODULE library = LoadLibraryW(L"tykbasics.dll");
  ASSERT_NE(library, nullptr);
  Id direct{};
  auto get = reinterpret_cast<decltype(&::GetHardwareId)>(GetProcAddress(library, "GetHardwareId"));
  ASSERT_EQ(get(nullptr, direct.data()), 0);
  // The wrapper must yield exactly what the library's function writes when called directly.
  EXPECT_EQ(id, direct);
  FreeLibrary(library);
}

class WithoutCommonLibraryTest : public HardwareIdTest {
 protected:
  const char* libraries() const override { return "[]"; }
};

TEST_F(WithoutCommonLibraryTest, LeavesZeros) {
  Id id;
  // 0xCC bytes make it visible that a missing library still leaves every byte zeroed.
  id.fill(0xCC);
  EXPECT_EQ(tyk::system::get_hardware_id(id.data()), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(id, Id{});
}

}  // namespace
