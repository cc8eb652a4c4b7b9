// The battery-time figures of the dashboard: the remaining time the user interface shows
// and what each profile gains, worked out from the performance meter's battery status
// and the optimisations' gain ratings. Pure arithmetic; the caller holds its own lock.
#pragma once
#include <cstdint>
#include <functional>

namespace Json {
class Value;
}

namespace batt {

// Seconds; all four are 0 until first computed and are reset together.
struct BatteryFigures {
  int32_t remaining = 0;
  int32_t base = 0;
  int32_t maxGain = 0;
  int32_t customGain = 0;

  void Reset() { *this = BatteryFigures(); }
};

// What each profile gains, in percent of the base time.
struct GainPercents {
  int32_t max = 0;
  int32_t custom = 0;
};

// The state of the profiles that the figures depend on.
struct ProfileState {
  int32_t current = 0;
  int32_t target = 0;
  bool automatic = false;  // the last accepted change came from automatic switching
  bool recent = false;     // the last change completed less than 30 seconds ago
};

// Sums of the optimisations' ratings, reduced to percent: S - 2 * (S / 3).
GainPercents GainPercentsFromSums(int64_t max_sum, int64_t custom_sum);

// Base time and gains from an average running time (seconds).
void GainsFromAverage(int32_t seconds, const GainPercents& percents, BatteryFigures& figures);
// Base time and gains from a measured remaining time under `profile`; another profile
// leaves them as they are.
void GainsFromMeasured(int32_t seconds, int32_t profile, const GainPercents& percents, BatteryFigures& figures);

// The meter's remaining time has moved far enough from the one last shown to show it
// again: by more than 60 seconds while charging, 180 otherwise.
bool RemainingTimeDrifted(bool charging, int32_t shown, int32_t reported);

// The meter's integral "remainingTime" and whether its state's mode is "charging";
// false, both untouched, when the status has no such time.
bool ReportedRemainingTime(const Json::Value& status, int32_t& seconds, bool& charging);

// Seconds to whole minutes, halves away from zero.
int32_t ToMinutes(int32_t seconds);

// Rewrites the meter's battery status in place: "remainingTime", "baseTime",
// "maxTimeGain" and "customTimeGain" in minutes, from `figures`, which it updates.
// `percents` is asked only when the gains are computed anew. A status that gives
// nothing to compute from is left as the meter wrote it. Throws what a malformed status
// makes jsoncpp throw; what was written before stays.
void NormalizeBatteryStatus(Json::Value& status, BatteryFigures& figures, const ProfileState& profiles,
                            const std::function<GainPercents()>& percents);

}  // namespace batt
