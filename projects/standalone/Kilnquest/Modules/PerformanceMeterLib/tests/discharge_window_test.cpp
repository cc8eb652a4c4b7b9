// The battery run time measured while the machine discharges: a window of 120 refreshes
// (600 s) whose capacity drop gives the run time of a full charge and at design
// capacity, folded into the historical averages; anything but plain discharging ends the
// window.
#include "perf_meter_fixture.h"

namespace perf_meter_test {
namespace {

constexpr wchar_t kAvg[] = L"zecfg://usercfg/Performance/avgBatteryTime";
constexpr wchar_t kAvgDesign[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesign";
constexpr wchar_t kAvgStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeStr";
constexpr wchar_t kAvgDesignStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesignStr";

class DischargeWindowTest : public PerfMeterTest {
 protected:
  void SetUp() override {
    PerfMeterTest::SetUp();
    // Full 50000 mWh (design 60000), on battery, discharging at 10000 mW.
    kqmachine("power ac off");
    kqmachine("battery set charge=50000 rate=-10000");
  }

  // A meter whose window starts with its first refresh, the averages at 20000 s and
  // 24000 s; the test runs the following refreshes itself.
  void restart() {
    release_meter();
    settings->SetQword(kAvg, uint64_t{20000});
    settings->SetQword(kAvgDesign, uint64_t{24000});
    start_meter();
    ASSERT_TRUE(eventually([&] {
      Json::Value list;
      return meter->GetBatteryInfo(list);
    }));
    take_over_ticks();  // waits for that first refresh to end
  }

  std::pair<int64_t, int64_t> averages() {
    int64_t seconds = 0, design = 0;
    settings->GetQword(kAvg, &seconds);
    settings->GetQword(kAvgDesign, &design);
    return {seconds, design};
  }
};

TEST_F(DischargeWindowTest, TheDropOfAWindowGivesTheRunTime) {
  struct Case {
    const char* what;
    uint32_t charge_after;
    std::pair<int64_t, int64_t> stored;
  };
  const Case cases[] = {
      {"1000 mWh in 600 s: 30000 s and 36000 s", 49000, {25000, 30000}},
      {"all of it: 600 s and 720 s", 0, {(20000 + 600) / 2, (24000 + 720) / 2}},
      {"300 mWh: 100000 s, a day or more", 49700, {20000, 24000}},
      {"no drop", 50000, {20000, 24000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kqmachine("battery set charge=50000");
    ASSERT_NO_FATAL_FAILURE(restart());
    kqmachine("battery set charge=" + std::to_string(c.charge_after));
    tick(119);
    EXPECT_EQ(averages(), std::make_pair(int64_t{20000}, int64_t{24000})) << "before the window's end";
    tick();
    EXPECT_EQ(averages(), c.stored);
  }
  std::wstring text, text_design;
  settings->GetString(kAvgStr, text);
  settings->GetString(kAvgDesignStr, text_design);
  EXPECT_EQ(text, L"2:51:40");  // 10300 s, of the second case: the last handed over
  EXPECT_EQ(text_design, L"3:26:00");
}

TEST_F(DischargeWindowTest, EachWindowStartsWhereTheLastEnded) {
  ASSERT_NO_FATAL_FAILURE(restart());
  tick(120);  // a window without a drop
  EXPECT_EQ(averages(), std::make_pair(int64_t{20000}, int64_t{24000}));
  kqmachine("battery set charge=49000");
  tick(120);  // the next one spans 121 refreshes
  EXPECT_EQ(averages(), std::make_pair(int64_t{20000}, int64_t{24000}));
  tick();
  EXPECT_EQ(averages(), std::make_pair(int64_t{25000}, int64_t{30000}));
  // Measured from 49000 now.
  kqmachine("battery set charge=48500");
  tick(121);
  EXPECT_EQ(averages(), std::make_pair(int64_t{(25000 + 60000) / 2}, int64_t{(30000 + 72000) / 2}));
}

TEST_F(DischargeWindowTest, PluggingInEndsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(restart());
  kqmachine("battery set charge=49000");
  tick(60);
  kqmachine("power ac on");
  tick();
  kqmachine("power ac off");
  kqmachine("battery set rate=-10000");
  tick();  // a new window from 49000
  kqmachine("battery set charge=48000");
  tick(119);
  EXPECT_EQ(averages(), std::make_pair(int64_t{20000}, int64_t{24000}));  // the first window would have ended
  tick();
  EXPECT_EQ(averages(), std::make_pair(int64_t{25000}, int64_t{30000}));
}

}  // namespace
}  // namespace perf_meter_test
