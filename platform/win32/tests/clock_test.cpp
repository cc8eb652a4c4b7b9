// Clocks, the machine's test clock, calendar conversions and the time zone.
#include <windows.h>

#include <kq_clock.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"

namespace {

using kq::testing::MachineTest;

// Durations are in milliseconds. FILETIME, interrupt time and (at a 10 MHz frequency) QPC count in
// 100 ns units, so one hour there is 3,600,000 × 10,000 = 36,000,000,000.
constexpr ULONGLONG kHour = 3600000;  // ms
constexpr ULONGLONG k100nsPerMs = 10000;
constexpr DWORD kPatience = 20000;

// One sample of every clock the tests compare.
struct Readings {
  ULONGLONG tick, unbiased, interrupt, system;
  LONGLONG qpc;
};

Readings read_all() {
  Readings r{};
  r.tick = GetTickCount64();
  QueryUnbiasedInterruptTime(&r.unbiased);
  QueryInterruptTime(&r.interrupt);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The two FILETIME halves are joined into one 100 ns count.
  r.system = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  LARGE_INTEGER q;
  QueryPerformanceCounter(&q);
  r.qpc = q.QuadPart;
  return r;
}

class ClockTest : public MachineTest {};

TEST_F(ClockTest, SuspendMovesEveryClockButUnbiasedTimeAndAdvanceMovesThemAll) {
  LARGE_INTEGER f;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  // A 10 MHz frequency puts QPC in 100 ns units, so it is compared against the same thresholds as
  // the FILETIME readings.
  EXPECT_EQ(f.QuadPart, 10000000);

  Readings before = read_all();
  // A one-hour suspend moves every clock but the unbiased one.
  kq_clock_suspend(kHour);
  Readings asleep = read_all();
  EXPECT_GE(asleep.tick - before.tick, kHour);
  EXPECT_GE(asleep.system - before.system, kHour * k100nsPerMs);
  EXPECT_GE(asleep.interrupt - before.interrupt, kHour * k100nsPerMs);
  EXPECT_GE(ULONGLONG(asleep.qpc - before.qpc), kHour * k100nsPerMs);
  // The unbiased reader sees only the real time that passed.
  EXPECT_LT(asleep.unbiased - before.unbiased, kHour * k100nsPerMs / 2);

  // An advance moves the unbiased time too.
  kq_clock_advance(kHour);
  Readings awake = read_all();
  EXPECT_GE(awake.unbiased - asleep.unbiased, kHour * k100nsPerMs);
  EXPECT_GE(awake.tick - asleep.tick, kHour);
  EXPECT_GE(awake.system - asleep.system, kHour * k100nsPerMs);

  ULONGLONG a = 0, s = 0;
  // Offsets are running totals: one hour advanced and one hour suspended so far.
  kq_clock_offsets(&a, &s);
  EXPECT_EQ(a, kHour);
  EXPECT_EQ(s, kHour);
}

TEST_F(ClockTest, AnotherProcessMovesTheClockOfThisOne) {
  Readings before = read_all();
  // A manual-reset event that is never signalled, so the waiter can only return by its 10-minute
  // timeout.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // 0xDEAD marks a waiter that has not returned yet.
  std::atomic<DWORD> wait_result{0xDEAD};
  std::thread waiter([&] { wait_result = WaitForSingleObject(never, 10 * 60 * 1000); });
  EXPECT_TRUE(kq::testing::settled());  // the waiter asleep in its wait
  std::string out;
  // 7,200,000 ms is two hours, suspended from another process.
  ASSERT_EQ(run_tool("kqmachine clock suspend 7200000", &out), 0) << out;
  Readings after = read_all();
  EXPECT_GE(after.tick - before.tick, 2 * kHour);
  // The unbiased time leaves the other process's suspend out as well.
  EXPECT_LT(after.unbiased - before.unbiased, kHour * k100nsPerMs / 2);
  // The waiter counts the other process's advance (a second one if the first came before
  // its wait began).
  for (int i = 0; i < 3 && wait_result.load() == 0xDEAD; ++i) {
    // 660,000 ms is 11 minutes, more than the waiter's 10-minute timeout. Up to three advances are
    // made, each followed by up to 200 × 10 ms of polling.
    ASSERT_EQ(run_tool("kqmachine clock advance 660000", &out), 0) << out;
    for (int j = 0; j < 200 && wait_result.load() == 0xDEAD; ++j) Sleep(10);
  }
  waiter.join();
  // The wait ends by timeout, with the event still unsignalled.
  EXPECT_EQ(wait_result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(never);
  ULONGLONG advanced = 0;
  // The total is read after the loop because one to three advances may have been made.
  kq_clock_offsets(&advanced, nullptr);

  kq_clock_advance(1500);
  ASSERT_EQ(run_tool("kqmachine clock show", &out), 0) << out;
  // The tool reports the total advance, which includes the 1,500 ms added here.
  EXPECT_NE(out.find("advanced " + std::to_string(advanced + 1500) + " ms"), std::string::npos) << out;
  EXPECT_NE(out.find("suspended 7200000 ms"), std::string::npos) << out;
  // An amount that is not a number makes the tool fail.
  EXPECT_NE(run_tool("kqmachine clock advance soon", &out), 0);
}

TEST_F(ClockTest, WaitTimeoutsCountAdvancesButNotSuspends) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> wait_result{0xDEAD};
  std::atomic<bool> slept{false};
  std::thread waiter([&] { wait_result = WaitForSingleObject(never, 10 * 60 * 1000); });
  std::thread sleeper([&] {
    Sleep(10 * 60 * 1000);
    slept = true;
  });
  // Both threads must be in their 10-minute waits before the suspend, or the suspend could not be
  // told apart from a wait not yet begun.
  EXPECT_TRUE(kq::testing::settled());  // both asleep in their waits
  kq_clock_suspend(kHour);
  HANDLE also_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A new 100 ms wait still times out in the normal way, giving the other threads time to wake.
  // Even so, neither has returned after an hour suspended.
  EXPECT_EQ(WaitForSingleObject(also_never, 100), WAIT_TIMEOUT);
  EXPECT_EQ(wait_result.load(), 0xDEADu);
  EXPECT_FALSE(slept.load());
  // An advance that came before a thread began its wait does not count for it: repeat.
  for (int i = 0; i < 3 && !(wait_result.load() != 0xDEAD && slept.load()); ++i) {
    // 11 minutes per advance passes both 10-minute waits. The loop repeats until both threads are
    // done, at most three times.
    kq_clock_advance(11 * 60 * 1000);
    for (int j = 0; j < 200 && !(wait_result.load() != 0xDEAD && slept.load()); ++j) Sleep(10);
  }
  waiter.join();
  sleeper.join();
  EXPECT_EQ(wait_result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(slept.load());
  CloseHandle(never);
  CloseHandle(also_never);
}

// The day of week is left zero; SystemTimeToFileTime does not need it, and FileTimeToSystemTime
// fills it.
SYSTEMTIME st(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// ft_value joins the two halves into one count, and ft_of splits one with the low 32 bits in
// dwLowDateTime, so ft_of(ft_value(f)) equals f.
ULONGLONG ft_value(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
FILETIME ft_of(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST_F(ClockTest, CalendarConversionsRoundTrip) {
  struct Case {
    SYSTEMTIME t;
    ULONGLONG ft;
    WORD day_of_week;
  };
  // FILETIME counts 100 ns units since 1601-01-01, so that date is 0, a Monday (1 with Sunday as
  // 0). In the 2000 case, the 999 ms show as the trailing 9,990,000 (999 × 10,000).
  for (const Case& c : {Case{st(1601, 1, 1), 0, 1}, Case{st(1970, 1, 1), 116444736000000000ULL, 4},
                        Case{st(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ULL, 2},
                        Case{st(2024, 12, 31, 12, 0, 0), 133801200000000000ULL, 2}}) {
    SCOPED_TRACE(c.t.wYear);
    FILETIME f;
    ASSERT_TRUE(SystemTimeToFileTime(&c.t, &f));
    EXPECT_EQ(ft_value(f), c.ft);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(back.wYear, c.t.wYear);
    EXPECT_EQ(back.wMonth, c.t.wMonth);
    EXPECT_EQ(back.wDay, c.t.wDay);
    EXPECT_EQ(back.wHour, c.t.wHour);
    EXPECT_EQ(back.wMinute, c.t.wMinute);
    EXPECT_EQ(back.wSecond, c.t.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.t.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.day_of_week);
  }
  // Cases: 29 February in a year that is not leap, month 13, a year before 1601, hour 24, and 31
  // April.
  for (const SYSTEMTIME& bad : {st(2023, 2, 29), st(2024, 13, 1), st(1600, 12, 31), st(2024, 1, 1, 24), st(2024, 4, 31)}) {
    FILETIME f;
    // The error is cleared first, so the check sees only what the failed call set.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // FileTimeToSystemTime rejects values at or above 2^63.
  FILETIME huge = ft_of(0x8000000000000000ULL);
  SYSTEMTIME out;
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &out));
}

TEST_F(ClockTest, DefaultMachineRunsOnUtc) {
  TIME_ZONE_INFORMATION tz;
  // The default zone has no daylight rules, so the id is TIME_ZONE_ID_UNKNOWN and local time
  // equals UTC.
  EXPECT_EQ(GetTimeZoneInformation(&tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(tz.Bias, 0);
  EXPECT_EQ(std::wstring(tz.StandardName), L"Coordinated Universal Time");
  DYNAMIC_TIME_ZONE_INFORMATION dtz;
  GetDynamicTimeZoneInformation(&dtz);
  EXPECT_EQ(std::wstring(dtz.TimeZoneKeyName), L"UTC");
  FILETIME utc = ft_of(133801200000000000ULL), local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(ft_value(local), ft_value(utc));
}

class CentralEuropeTest : public ClockTest {
 protected:
  // Bias -60 minutes makes local time UTC+1, and DaylightBias adds another -60 in daylight time.
  // The transition rules come from the two binary start values.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"registry": {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation": {
      "Bias": -60, "StandardBias": 0, "DaylightBias": -60,
      "StandardName": "W. Europe Standard Time", "DaylightName": "W. Europe Daylight Time",
      "StandardStart": {"type": "REG_BINARY", "data": "00000a00000005000300000000000000"},
      "DaylightStart": {"type": "REG_BINARY", "data": "00000300000005000200000000000000"},
      "TimeZoneKeyName": "W. Europe Standard Time"}}})");
  }
};

TEST_F(CentralEuropeTest, LocalTimeFollowsTheZonesDaylightRules) {
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  };
  // Winter is UTC+1 and summer is UTC+2. Each transition pair is one second apart: in March,
  // 01:59:59 local jumps to 03:00. In October, 02:59:59 daylight falls back to 02:00 standard, so
  // that local hour repeats.
  for (const Case& c : {Case{st(2024, 1, 15, 10, 0), st(2024, 1, 15, 11, 0)},
                        Case{st(2024, 7, 1, 10, 0), st(2024, 7, 1, 12, 0)},
                        // Last Sunday of March, 02:00 local standard time = 01:00 UTC.
                        Case{st(2024, 3, 31, 0, 59, 59), st(2024, 3, 31, 1, 59, 59)},
                        Case{st(2024, 3, 31, 1, 0, 0), st(2024, 3, 31, 3, 0, 0)},
                        // Last Sunday of October, 03:00 local daylight time = 01:00 UTC.
                        Case{st(2024, 10, 27, 0, 59, 59), st(2024, 10, 27, 2, 59, 59)},
                        Case{st(2024, 10, 27, 1, 0, 0), st(2024, 10, 27, 2, 0, 0)}}) {
    SCOPED_TRACE(testing::Message() << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour << ":" << c.utc.wMinute);
    SYSTEMTIME local;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
    // Year and month are the same in every case, so only day and time are compared.
    EXPECT_EQ(local.wDay, c.local.wDay);
    EXPECT_EQ(local.wHour, c.local.wHour);
    EXPECT_EQ(local.wMinute, c.local.wMinute);
    EXPECT_EQ(local.wSecond, c.local.wSecond);
  }
  // The reverse conversion: 12:00 summer local time is 10:00 UTC.
  SYSTEMTIME local = st(2024, 7, 1, 12, 0), utc;
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  EXPECT_EQ(utc.wHour, 10);
  TIME_ZONE_INFORMATION tz;
  DWORD id = GetTimeZoneInformation(&tz);
  // The id depends on the machine's current date, so either is accepted.
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(std::wstring(tz.DaylightName), L"W. Europe Daylight Time");
}

// The C runtime's 64-bit time: "Y-M-D h:m:s wday yday isdst" of a broken-down time.
std::string fields(const struct tm* t) {
  // Null shows as "(null)", which is how the tables below expect the runtime's failures.
  if (!t) return "(null)";
  char text[64];
  // Year and month are given back in calendar numbering; weekday (Sunday 0) and day of year
  // (0-based) stay as the runtime counts them.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %d %d %d", t->tm_year + 1900, t->tm_mon + 1,
                t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, t->tm_wday, t->tm_yday, t->tm_isdst);
  return text;
}

// Local fields as a caller of _mktime64 fills them (month and year as the runtime counts).
struct tm local_fields(int year, int month, int day, int hour, int minute, int isdst) {
  // Seconds, weekday and day of year stay zero; _mktime64 computes the last two itself.
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = isdst;
  return t;
}

TEST_F(ClockTest, RuntimeTimeFollowsTheMachineClockAndBreaksDownFrom1970To3000) {
  __time64_t before = 0;
  // _time64 both returns the time and stores it through its argument.
  __time64_t answered = _time64(&before);
  EXPECT_EQ(answered, before);
  kq_clock_advance(kHour);
  // The runtime clock follows the machine's advance: at least 3,600 s more.
  EXPECT_GE(_time64(nullptr), before + 3600);

  struct Case {
    __time64_t time;
    const char* utc;
  } cases[] = {
      {0, "1970-01-01 00:00:00 4 0 0"},
      {951827415, "2000-02-29 12:30:15 2 59 0"},
      {32535215999, "3000-12-31 23:59:59 3 364 0"},
      {-1, "(null)"},
      {32535216000, "(null)"},
  };
  // 32535215999 is the last second of 3000, so one more and -1 both give null. Day of year 59 for
  // 29 February 2000 is 31 + 28, counted from 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(fields(_gmtime64(&c.time)), c.utc);
    // The default machine's zone is UTC.
    EXPECT_EQ(fields(_localtime64(&c.time)), c.utc);
  }
  // A null time pointer gives a null result.
  EXPECT_EQ(_gmtime64(nullptr), nullptr);
}

TEST_F(CentralEuropeTest, RuntimeLocalTimeFollowsTheMachinesZone) {
  struct Case {
    __time64_t utc;
    const char* local;
  } cases[] = {
      {1705312800, "2024-01-15 11:00:00 1 14 0"},
      {1719828000, "2024-07-01 12:00:00 1 182 1"},
      {1711846799, "2024-03-31 01:59:59 0 90 0"},
      {1711846800, "2024-03-31 03:00:00 0 90 1"},
      {1729990799, "2024-10-27 02:59:59 0 300 1"},
      {1729990800, "2024-10-27 02:00:00 0 300 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    // tm_isdst is 1 in summer and in the hour after the March jump.
    EXPECT_EQ(fields(_localtime64(&c.utc)), c.local);
    // And back: the zone's rules decide daylight time.
    struct tm t = *_localtime64(&c.utc);
    // 02:59:59 local on that day happens twice. With standard time picked, _mktime64 would return
    // 01:59:59 UTC, 3,600 s later than the case's value.
    if (c.utc != 1729990799) {  // 02:00-03:00 on that day is ambiguous; the rules pick standard time
      // -1 hands the daylight decision to the zone's rules.
      t.tm_isdst = -1;
      EXPECT_EQ(_mktime64(&t), c.utc);
    }
  }

  struct Normalised {
    struct tm in;
    __time64_t utc;
    const char* local;
  } normalised[] = {
      // Month 12 of 2023 is January 2024; 61 minutes carry into the hour.
      {local_fields(2023, 13, 15, 10, 61, -1), 1705312860, "2024-01-15 11:01:00 1 14 0"},
      // Day 0 is the last day of the month before.
      {local_fields(2024, 8, 0, 12, 0, -1), 1722420000, "2024-07-31 12:00:00 3 212 1"},
      // A stated flag chooses the bias whatever the rules say.
      {local_fields(2024, 7, 1, 12, 0, 0), 1719831600, "2024-07-01 13:00:00 1 182 1"},
  };
  for (Normalised& c : normalised) {
    SCOPED_TRACE(c.utc);
    // _mktime64 normalises the struct in place, so fields then shows the carried date with
    // weekday, day of year and daylight flag recomputed.
    EXPECT_EQ(_mktime64(&c.in), c.utc);
    EXPECT_EQ(fields(&c.in), c.local);
  }
  struct tm before_1970 = local_fields(1970, 1, 1, 0, 0, -1);  // 1970-01-01 00:00 local is 1969 in UTC
  // 1970-01-01 00:00 at UTC+1 is an hour before the epoch, which _mktime64 does not represent, so
  // it returns -1.
  EXPECT_EQ(_mktime64(&before_1970), -1);
}

}  // namespace
