// The C runtime's 64-bit time functions on the machine's clock and time zone (the
// registry's, through the same conversions as SystemTimeToTzSpecificLocalTime).
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "internal.h"

namespace {

constexpr __time64_t kMaxTime64 = 32535215999;  // 3000-12-31 23:59:59 UTC
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970-01-01 in 100-ns since 1601

thread_local struct tm t_broken_down;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t ticks_of(const FILETIME& ft) {
  return static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

FILETIME filetime_of(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// Seconds since 1970 of a SYSTEMTIME, or false when it is not a valid date.
bool seconds_of(const SYSTEMTIME& st, int64_t* seconds) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  *seconds = floor_div(ticks_of(ft) - kUnixEpochTicks, kTicksPerSecond);
  return true;
}

// The SYSTEMTIME of seconds since 1970 (from 1601 on).
bool system_time_of(int64_t seconds, SYSTEMTIME* st) {
  if (seconds < -(kUnixEpochTicks / kTicksPerSecond) || seconds > (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond)
    return false;
  FILETIME ft = filetime_of(seconds * kTicksPerSecond + kUnixEpochTicks);
  return FileTimeToSystemTime(&ft, st) != FALSE;
}

struct tm* fill(const SYSTEMTIME& st, int isdst) {
  SYSTEMTIME january{st.wYear, 1, 0, 1, 0, 0, 0, 0};
  int64_t now = 0, first = 0;
  if (!seconds_of(st, &now) || !seconds_of(january, &first)) return nullptr;
  struct tm& out = t_broken_down;
  out = tm{};
  out.tm_sec = st.wSecond;
  out.tm_min = st.wMinute;
  out.tm_hour = st.wHour;
  out.tm_mday = st.wDay;
  out.tm_mon = st.wMonth - 1;
  out.tm_year = st.wYear - 1900;
  out.tm_wday = st.wDayOfWeek;
  out.tm_yday = static_cast<int>(floor_div(now - first, kSecondsPerDay));
  out.tm_isdst = isdst;
  return &out;
}

bool has_daylight(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0 && tz.DaylightBias != tz.StandardBias;
}

bool in_range(const __time64_t* timer) {
  if (timer && *timer >= 0 && *timer <= kMaxTime64) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

extern "C" {

__time64_t _time64(__time64_t* timer) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  __time64_t now = static_cast<__time64_t>(floor_div(ticks_of(ft) - kUnixEpochTicks, kTicksPerSecond));
  if (timer) *timer = now;
  return now;
}

struct tm* _gmtime64(const __time64_t* timer) {
  SYSTEMTIME utc;
  if (!in_range(timer) || !system_time_of(*timer, &utc)) return nullptr;
  return fill(utc, 0);
}

struct tm* _localtime64(const __time64_t* timer) {
  SYSTEMTIME utc, local;
  int64_t local_seconds = 0;
  if (!in_range(timer) || !system_time_of(*timer, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !seconds_of(local, &local_seconds))
    return nullptr;
  TIME_ZONE_INFORMATION tz;
  GetTimeZoneInformation(&tz);
  // UTC = local + bias (minutes); the daylight bias in force marks daylight time.
  int64_t bias = (*timer - local_seconds) / 60;
  return fill(local, has_daylight(tz) && bias == tz.Bias + tz.DaylightBias ? 1 : 0);
}

__time64_t _mktime64(struct tm* timeptr) {
  if (!timeptr) {
    errno = EINVAL;
    return -1;
  }
  // Normalise the local fields into seconds since 1970 (as if the zone were UTC).
  int64_t months = static_cast<int64_t>(timeptr->tm_year) * 12 + timeptr->tm_mon;
  int64_t year = floor_div(months, 12) + 1900;
  SYSTEMTIME month_start{0, static_cast<WORD>(months - floor_div(months, 12) * 12 + 1), 0, 1, 0, 0, 0, 0};
  int64_t local = 0;
  if (year < 1601 || year > 30827) {
    errno = EINVAL;
    return -1;
  }
  month_start.wYear = static_cast<WORD>(year);
  seconds_of(month_start, &local);
  local += (static_cast<int64_t>(timeptr->tm_mday) - 1) * kSecondsPerDay +
           static_cast<int64_t>(timeptr->tm_hour) * 3600 + static_cast<int64_t>(timeptr->tm_min) * 60 + timeptr->tm_sec;
  TIME_ZONE_INFORMATION tz;
  GetTimeZoneInformation(&tz);
  int64_t utc = 0;
  if (timeptr->tm_isdst >= 0 || !has_daylight(tz)) {
    LONG bias = tz.Bias + (timeptr->tm_isdst > 0 && has_daylight(tz) ? tz.DaylightBias : tz.StandardBias);
    utc = local + static_cast<int64_t>(bias) * 60;
  } else {
    SYSTEMTIME local_st, utc_st;
    if (!system_time_of(local, &local_st) || !TzSpecificLocalTimeToSystemTime(nullptr, &local_st, &utc_st) ||
        !seconds_of(utc_st, &utc)) {
      errno = EINVAL;
      return -1;
    }
  }
  __time64_t result = static_cast<__time64_t>(utc);
  struct tm* normalised = _localtime64(&result);
  if (!normalised) return -1;
  *timeptr = *normalised;
  return result;
}

}  // extern "C"
