// The keyboard-backlight optimisation on machines with each of the makers' interfaces:
// the back-end is chosen once, the backlight is lowered to half or off on the timer's
// tick under a saving profile, and nothing happens without a back-end. No record of the
// table has this type, so the tests give it one.
#include <oleauto.h>

#include <algorithm>
#include <vector>

#include "kbl_optimization.h"
#include "kq/machine/backlight.h"
#include "radio_fixture.h"

namespace {

using namespace radio_test;
using kq::testing::json;

constexpr wchar_t kCustomKey[] = L"zecfg://usercfg/Custom/KeyboardBacklight";
constexpr wchar_t kKblEnable[] = L"zecfg://usercfg/Performance/KblEnable";

OptimizationDescriptor KblRecord() {
  OptimizationDescriptor record{};
  record.type = OptimizationTypeKbl;
  record.group = 3;
  record.userDcKey = kCustomKey;
  record.defaultDcKey = L"zedef://config/Performance/KeyboardBacklightDC";
  record.defaultAcKey = L"zedef://config/Performance/KeyboardBacklightAC";
  return record;
}

uint32_t Level() { return kq::machine::backlight::level(kq::machine::db()); }

struct BacklightMachine {
  const char* name;
  const char* backlight;  // the image's keyboard_backlight
  bool driven;            // a back-end is chosen
  uint32_t half, off;     // the levels the ticks leave
};

void PrintTo(const BacklightMachine& machine, std::ostream* out) { *out << machine.name; }

class KblTest : public RadioTest, public ::testing::WithParamInterface<BacklightMachine> {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = RadioTest::image_overrides();
    image["keyboard_backlight"] = json(GetParam().backlight);
    return image;
  }
};

TEST_P(KblTest, ASavingProfileKeepsTheBacklightDownOnEveryTickWhereABackEndDrivesIt) {
  const BacklightMachine& m = GetParam();
  const uint32_t start = Level();
  SetAndDrain(kCustomKey, 1);
  auto kbl = Build(KblRecord());
  ASSERT_NE(kbl, nullptr);
  EXPECT_EQ(kbl->GetName(), L"KBL optimization");
  EXPECT_EQ(SettingDword(kKblEnable), m.driven ? 1u : 0u);
  EXPECT_TRUE(kbl->Apply(1));
  EXPECT_EQ(Level(), start) << "nothing before the first tick";
  Advance(KBLOptimization::kTickMs);
  if (!m.driven) {
    Sleep(300);
    EXPECT_EQ(Level(), start);
    return;
  }
  EXPECT_TRUE(eventually([&] { return Level() == m.half; })) << Level();

  // The custom profile with "off": the next tick turns it off.
  SetAndDrain(kCustomKey, 2);
  EXPECT_TRUE(kbl->Apply(2));
  EXPECT_EQ(kbl->GetStatus().customGain, 3);
  Advance(KBLOptimization::kTickMs);
  EXPECT_TRUE(eventually([&] { return Level() == m.off; })) << Level();

  // "No limit" under the custom profile stops the timer: the user's level stays.
  SetAndDrain(kCustomKey, 0);
  OptimizationStatus status = kbl->GetStatus();
  EXPECT_EQ(status.maxGain, 2);
  EXPECT_EQ(status.customGain, 1);
  kq::machine::backlight::set_level(start);
  Advance(KBLOptimization::kTickMs);
  Sleep(300);
  EXPECT_EQ(Level(), start);
  // Back to a limit, then profile 0: the timer stops and the backlight keeps its level.
  SetAndDrain(kCustomKey, 1);
  Advance(KBLOptimization::kTickMs);
  EXPECT_TRUE(eventually([&] { return Level() == m.half; })) << Level();
  EXPECT_TRUE(kbl->Apply(0));
  kq::machine::backlight::set_level(start);
  Advance(KBLOptimization::kTickMs);
  Sleep(300);
  EXPECT_EQ(Level(), start);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, KblTest,
    ::testing::Values(
        BacklightMachine{"Atk", R"({"interfaces": ["atk"], "backend": "atk", "level": 3})", true, 1, 0},
        BacklightMachine{"Driver", R"({"interfaces": ["pmdrv"], "backend": "pmdrv", "level": 2})", true, 1, 0},
        BacklightMachine{"BfnLevels", R"({"interfaces": ["bfn"], "backend": "bfn", "max_level": 3, "level": 3})", true, 1, 0},
        BacklightMachine{"BfnStates", R"({"interfaces": ["bfn"], "backend": "bfn", "max_level": 0, "mask": 481, "level": 256})",
                true, 0x40, 0x01},
        BacklightMachine{"None", R"({"interfaces": [], "backend": "", "level": 0})", false, 0, 0},
        // The ATK interface answers first, without a backlight: the driver is not asked.
        BacklightMachine{"AtkWithoutBacklight", R"({"interfaces": ["atk", "pmdrv"], "backend": "pmdrv", "level": 2})", false, 2,
                2}),
    [](const ::testing::TestParamInfo<BacklightMachine>& info) { return std::string(info.param.name); });

TEST(BfnBuffers, TheLengthComesFromTheQualifierWithinItsBounds) {
  struct Case {
    int32_t max;
    uint32_t length;
  } cases[] = {{32, 4096}, {63, 4096}, {64, 64}, {65536, 65536}, {65537, 4096}, {100000, 4096}, {-1, 4096}, {0, 4096}};
  for (const auto& c : cases) EXPECT_EQ(BfnBufferLength(c.max), c.length) << c.max;
}

TEST(BfnBuffers, TheStateWordIsTheWantedStepOrTheNearestTheMaskHas) {
  struct Case {
    uint32_t wanted, mask;
    uint16_t word;
  } cases[] = {
      {50, 0x0031, 0x0020}, {50, 0x0011, 0x0010}, {50, 0x0001, 0x0040}, {50, 0x01F1, 0x0040}, {24, 0x01F1, 0x0001},
      {0, 0x0000, 0x0001},  {25, 0x0021, 0x0020}, {74, 0x0081, 0x0080}, {100, 0x0101, 0x0100}, {100, 0x0081, 0x0080},
  };
  for (const auto& c : cases) EXPECT_EQ(BfnStateWord(c.wanted, c.mask), c.word) << c.wanted << " " << c.mask;
}

TEST(BfnBuffers, RequestsCarryTheHeaderTheSubFunctionAndTheStateToWrite) {
  BfnState state;
  state.word = 0x0140;
  state.carried[0] = 0x26;
  state.carried[1] = 0x27;
  state.carried[2] = 0x28;
  state.level = 0x30;
  state.last = 0x31;
  Variant request = BfnBuildSetRequest(64, state);
  ASSERT_EQ(request.type(), VT_ARRAY | VT_UI1);
  LONG upper = 0;
  SafeArrayGetUBound(request.get()->parray, 1, &upper);
  EXPECT_EQ(upper, 63);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(request.get()->parray, &data), S_OK);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint8_t expected[16] = {0x04, 0x00, 0x0B, 0x00, 2, 0, 0, 0, 0x40, 0x01, 0x26, 0x27, 0x28, 0, 0x30, 0x31};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), std::vector<uint8_t>(expected, expected + 16));
  EXPECT_EQ(std::count(bytes + 16, bytes + 64, 0), 48);
  SafeArrayUnaccessData(request.get()->parray);

  Variant query = BfnBuildQueryRequest(4096, 1);
  ASSERT_EQ(SafeArrayAccessData(query.get()->parray, &data), S_OK);
  bytes = static_cast<const uint8_t*>(data);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 9), (std::vector<uint8_t>{0x04, 0x00, 0x0B, 0x00, 1, 0, 0, 0, 0}));
  SafeArrayUnaccessData(query.get()->parray);
}

}  // namespace
