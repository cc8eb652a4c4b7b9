// The dashboard's battery figures: the meter's status rewritten in minutes, from the
// measured time, from the average, or, around a requested change, from the estimate.
#include <gtest/gtest.h>
#include <json/value.h>

#include "battery_figures.h"
#include "kq/testing/machine_test.h"

namespace {

using batt::BatteryFigures;
using batt::GainPercents;
using batt::ProfileState;
using kq::testing::json;

// The gain ratings of 37 optimisations can sum to 300 and 100.
const GainPercents kPercents = batt::GainPercentsFromSums(300, 100);

struct Normalized {
  Json::Value status;
  BatteryFigures figures;
  int percentAsks = 0;
};

Normalized normalize(const std::string& meter, BatteryFigures figures, ProfileState profiles) {
  Normalized out{json(meter), figures};
  batt::NormalizeBatteryStatus(out.status, out.figures, profiles, [&] {
    ++out.percentAsks;
    return kPercents;
  });
  return out;
}

TEST(BatteryFigures, RatingSumsBecomePercentsAndSecondsBecomeRoundedMinutes) {
  EXPECT_EQ(kPercents.max, 100);
  EXPECT_EQ(kPercents.custom, 34);
  EXPECT_EQ(batt::GainPercentsFromSums(5, 0).max, 3);
  for (auto [seconds, minutes] : {std::pair{89, 1}, {90, 2}, {-90, -2}, {29, 0}, {1224, 20}, {9000, 150}})
    EXPECT_EQ(batt::ToMinutes(seconds), minutes) << seconds;
}

TEST(BatteryFigures, OnMainsTheAverageGivesTheBaseAndTheGains) {
  auto n = normalize(R"({"state": {"error": "none", "mode": "charging"}, "capacity": 40,
                         "remainingTime": 1800, "averageTime": 7200})",
                     {}, {});
  EXPECT_EQ(n.status, json(R"({"state": {"error": "none", "mode": "charging"}, "capacity": 40, "averageTime": 7200,
                               "remainingTime": 30, "baseTime": 60, "maxTimeGain": 60, "customTimeGain": 20})"));
  EXPECT_EQ(n.figures.customGain, 1224);

  // Without an average there is nothing to rate: the remaining time alone.
  n = normalize(R"({"state": {"error": "none", "mode": "idle"}, "remainingTime": 600})", {7, 7, 7, 7}, {});
  EXPECT_EQ(n.status["remainingTime"], 10);
  EXPECT_EQ(n.status["baseTime"], 0);
  EXPECT_EQ(n.status["maxTimeGain"], 0);
  EXPECT_EQ(n.status["customTimeGain"], 0);
  EXPECT_EQ(n.percentAsks, 0);

  // A machine without a battery has no mode: all four are 0.
  n = normalize(R"({"state": {"error": "noBattery"}})", {}, {});
  EXPECT_EQ(n.status["remainingTime"], 0);
  EXPECT_EQ(n.status["baseTime"], 0);
}

TEST(BatteryFigures, OnBatteryTheMeasuredTimeIsSplitByTheProfileInForce) {
  const std::string meter = R"({"state": {"error": "none", "mode": "discharging"}, "remainingTime": 7200})";
  struct Case {
    int32_t profile;
    int32_t base, maxGain, customGain;
  } cases[] = {
      {0, 7200, 7200, 2448},  // nothing saved yet: the whole time is the base
      {1, 3600, 3600, 1224},  // max in force: half of it is its gain
      {2, 5373, 5373, 1827},  // custom in force: 7200 / 1.34
  };
  for (const auto& c : cases) {
    auto n = normalize(meter, {}, {c.profile, c.profile, true, true});
    EXPECT_EQ(n.figures.remaining, 7200) << c.profile;
    EXPECT_EQ(n.figures.base, c.base) << c.profile;
    EXPECT_EQ(n.figures.maxGain, c.maxGain) << c.profile;
    EXPECT_EQ(n.figures.customGain, c.customGain) << c.profile;
    EXPECT_EQ(n.status["remainingTime"], 120) << c.profile;
  }
  // No remaining time: the average stands in.
  auto n = normalize(R"({"state": {"mode": "discharging"}, "remainingTime": 0, "averageTime": 3600})", {}, {});
  EXPECT_EQ(n.status["remainingTime"], 60);
  // Neither: the status stays as the meter gave it.
  n = normalize(R"({"state": {"mode": "discharging"}})", {}, {});
  EXPECT_EQ(n.status, json(R"({"state": {"mode": "discharging"}})"));
}

TEST(BatteryFigures, AroundARequestedChangeTheEstimateServesForThirtySeconds) {
  const std::string meter = R"({"state": {"mode": "discharging"}, "remainingTime": 5000})";
  const BatteryFigures stored{6000, 7200, 3600, 1800};

  // Completed 10 seconds ago, requested by the user: base + the custom gain.
  auto n = normalize(meter, stored, {2, 2, false, true});
  EXPECT_EQ(n.status["remainingTime"], 150);
  EXPECT_EQ(n.status["baseTime"], 120);
  EXPECT_EQ(n.percentAsks, 0);
  // Still under way: the target's gain.
  n = normalize(meter, stored, {0, 1, false, false});
  EXPECT_EQ(n.status["remainingTime"], 180);
  // 31 seconds later the meter's figure counts again and the gains follow it.
  n = normalize(meter, stored, {2, 2, false, false});
  EXPECT_EQ(n.status["remainingTime"], 83);
  EXPECT_EQ(n.figures.base, 3731);
  // After an automatic change the measured figure always counts.
  n = normalize(meter, stored, {2, 2, true, true});
  EXPECT_EQ(n.figures.remaining, 5000);
  // Nothing estimated yet (the figures were reset): the meter's status as it came.
  n = normalize(meter, {}, {0, 1, false, false});
  EXPECT_EQ(n.status, json(meter));
}

}  // namespace
