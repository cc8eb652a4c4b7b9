// The engine's clock and the text of stored times, on a machine whose zone is not UTC.
#include <kq_clock.h>

#include "opm_fixture.h"
#include "time_wrapper.h"
#include "utils/string_conv.h"

namespace {

using tyk::opm::time_to_string;

class EngineClock : public opm_test::OpmTest {
 protected:
  // The machine image is given India's zone, so local time differs from UTC.
  Json::Value image_overrides() const override { return opm_test::with_india_zone(OpmTest::image_overrides()); }
};

TEST_F(EngineClock, TimeTextIsUtcWithAZeroOffsetWhateverTheZone) {
  struct Case {
    __time64_t time;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 +0000"},
      {1719828000, "2024-07-01 10:00:00 +0000"},
      {32535215999, "3000-12-31 23:59:59 +0000"},
      {-1, ""},
      {32535216000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(time_to_string<char>(c.time), c.text);
    // The wide form must equal the narrow text widened.
    EXPECT_EQ(time_to_string<wchar_t>(c.time), to_wide(c.text));
  }
}

TEST_F(EngineClock, NowFollowsTheMachineClockAndLocalTimeItsZone) {
  auto clock = tyk::opm::time_wrapper::factory().create();
  __time64_t before = clock->now();
  // The machine clock is moved one day ahead, in milliseconds.
  kq_clock_advance(24 * 3600 * 1000ULL);
  __time64_t after = clock->now();
  EXPECT_GE(after - before, 24 * 3600);
  // now() follows the machine clock, with 600 s of slack for the time the calls take.
  EXPECT_LT(after - before, 24 * 3600 + 600);

  struct tm local = clock->local_time();
  __time64_t last = clock->now();
  // The local fields are those of some instant read around them, 5:30 ahead of UTC.
  bool matched = false;
  // local_time was read at some second between after and last, so each of them is tried until one
  // matches.
  for (__time64_t t = after; t <= last && !matched; ++t) {
    // Local time is 5:30 ahead of UTC, so UTC fields of the shifted instant give the expected
    // local fields.
    __time64_t shifted = t + 5 * 3600 + 30 * 60;
    const struct tm* expected = _gmtime64(&shifted);
    matched = expected->tm_year == local.tm_year && expected->tm_yday == local.tm_yday &&
              expected->tm_hour == local.tm_hour && expected->tm_min == local.tm_min &&
              expected->tm_sec == local.tm_sec;
  }
  EXPECT_TRUE(matched) << local.tm_hour << ":" << local.tm_min << ":" << local.tm_sec;
  // The zone has no daylight saving.
  EXPECT_EQ(local.tm_isdst, 0);
}

}  // namespace
