/*
 * Turns the performance meter's JSON battery status into the dashboard's figures in minutes.
 * NormalizeBatteryStatus uses the status's mode and the profile state to choose one of three
 * sources: the reported remaining time, an estimate from the target profile's gain, or gains
 * derived from the average time. The Gains helpers split a time into a base plus each profile's
 * gain, using percents from GainPercentsFromSums. The BatteryFigures passed in keeps seconds
 * between calls, so an estimate builds on the last computed base.
 */
#include "battery_figures.h"

#include <json/value.h>

#include <cmath>
#include <string>

#include "log/line_prefix.h"
#include "utils/json_helpers.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

// std::lround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t round_half_away(double value) { return static_cast<int32_t>(std::lround(value)); }

// The profile's share: max for 1, custom for 2, nothing for 0.
int32_t gain_of(int32_t profile, const BatteryFigures& figures) {
  if (profile == 1) return figures.maxGain;
  if (profile == 2) return figures.customGain;
  return 0;
}

// The member of an object, or null (a status of another shape has none).
const Json::Value* member(const Json::Value& object, const std::string& name) {
  // find gives null for an absent member, so an absent member and a non-object both give null.
  return object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
}

// A member as a 32-bit integer; 0 when absent.
int32_t seconds_of(const Json::Value& status, const char* name) {
  const Json::Value* value = member(status, name);
  return value ? value->asInt() : 0;
}

}  // namespace

GainPercents GainPercentsFromSums(int64_t max_sum, int64_t custom_sum) {
  // Integer division truncates: S = 10 gives 10 - 2 * 3 = 4, and S = 9 gives 3.
  auto reduce = [](int64_t sum) { return static_cast<int32_t>(sum - 2 * (sum / 3)); };
  return {reduce(max_sum), reduce(custom_sum)};
}

void GainsFromAverage(int32_t seconds, const GainPercents& p, BatteryFigures& f) {
  // The average is taken to include the max gain: 7200 s at max 20 gives base 6000 and maxGain
  // 1200, and custom 10 gives 600. The int64 casts keep base * percent from overflowing.
  f.base = round_half_away(seconds / (p.max / 100.0 + 1));
  f.maxGain = round_half_away(static_cast<int64_t>(f.base) * p.max / 100.0);
  f.customGain = round_half_away(static_cast<int64_t>(f.base) * p.custom / 100.0);
}

void GainsFromMeasured(int32_t seconds, int32_t profile, const GainPercents& p, BatteryFigures& f) {
  switch (profile) {
    case 0:
      f.base = seconds;
      f.maxGain = round_half_away(static_cast<int64_t>(seconds) * p.max / 100.0);
      f.customGain = round_half_away(static_cast<int64_t>(f.base) * p.custom / 100.0);
      break;
    case 1:
      f.base = round_half_away(seconds / (p.max / 100.0 + 1));
      // Taking the gain as the remainder keeps base + maxGain exactly equal to the measured time,
      // with no rounding gap.
      f.maxGain = seconds - f.base;
      f.customGain = round_half_away(static_cast<int64_t>(f.base) * p.custom / 100.0);
      break;
    case 2:
      f.base = round_half_away(seconds / (p.custom / 100.0 + 1));
      f.customGain = seconds - f.base;
      f.maxGain = round_half_away(static_cast<int64_t>(f.base) * p.max / 100.0);
      break;
    default:
      break;
  }
}

bool ReportedRemainingTime(const Json::Value& status, int32_t& seconds, bool& charging) {
  const Json::Value* remaining = member(status, "remainingTime");
  // isInt rejects numbers that are not whole or are out of range, so asInt below reads the value
  // as it is.
  if (!remaining || !remaining->isNumeric() || !remaining->isInt()) return false;
  seconds = remaining->asInt();
  const Json::Value* state = member(status, "state");
  const Json::Value* mode = state ? member(*state, "mode") : nullptr;
  charging = mode && mode->isString() && mode->asString() == "charging";
  return true;
}

int32_t ToMinutes(int32_t seconds) { return round_half_away(seconds / 60.0); }

void NormalizeBatteryStatus(Json::Value& status, BatteryFigures& f, const ProfileState& profiles,
                            const std::function<GainPercents()>& percents) {
  const Json::Value* state = member(status, "state");
  const Json::Value* mode = state ? member(*state, "mode") : nullptr;
  bool discharging = mode && mode->isString() && mode->asString() == "discharging";

  if (discharging) {
    int32_t reported = seconds_of(status, "remainingTime");
    // Only a zero reported time falls back to the average, and only when the status has an
    // averageTime member.
    if (reported == 0 && member(status, "averageTime")) {
      if (tyk::log::get_log_level() <= 0)
        TYK_LOG(0, &g_tag, L"No remaining time reported, using average, status: %S", tyk::json::to_compact_string(status).c_str());
      reported = seconds_of(status, "averageTime");
    }
    bool estimate = !profiles.automatic && (profiles.current != profiles.target || profiles.recent);
    if (estimate) {
      // While a requested change is applied, and shortly after, the meter still reports
      // the drain of the old profile: show what the new one is expected to give.
      if (f.remaining == 0) return;
      // Example: base 6000 with target 1 and maxGain 1200 gives 7200 seconds, shown as 120
      // minutes; target 0 adds nothing.
      f.remaining = f.base + gain_of(profiles.target, f);
    } else {
      if (reported == 0) return;
      f.remaining = reported;
      GainsFromMeasured(reported, profiles.current, percents(), f);
    }
  } else {
    f.remaining = seconds_of(status, "remainingTime");
    int32_t average = seconds_of(status, "averageTime");
    if (average != 0) {
      GainsFromAverage(average, percents(), f);
    } else {
      TYK_LOG(5, &g_tag, L"No average in battery status");
      // Without an average the gains are zeroed, while remaining keeps the reported value.
      f.base = f.maxGain = f.customGain = 0;
    }
  }
  status["maxTimeGain"] = ToMinutes(f.maxGain);
  status["customTimeGain"] = ToMinutes(f.customGain);
  status["baseTime"] = ToMinutes(f.base);
  status["remainingTime"] = ToMinutes(f.remaining);
}

bool RemainingTimeDrifted(bool charging, int32_t shown, int32_t reported) {
  const int64_t difference = static_cast<int64_t>(reported) - shown;
  // The int64 difference cannot overflow even for opposite extremes. For example, shown 3600 and
  // reported 3700 count as drift while charging but not otherwise.
  return (difference < 0 ? -difference : difference) > (charging ? 60 : 180);
}

}  // namespace batt
