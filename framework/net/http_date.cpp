/*
 * Formats seconds since 1970 as an HTTP date using fixed English day and month names.
 */
#include "net/http_date.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

namespace tyk::net {

std::string HttpDate(int64_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const __time64_t time = seconds;
  const struct tm* utc = _gmtime64(&time);
  // _gmtime64 returns null for a time it cannot convert, and the caller then gets an empty string.
  if (!utc) return {};
  char text[100];
  // tm_year counts from 1900, so 0 seconds gives 70 + 1900 and "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc->tm_wday], utc->tm_mday,
                kMonths[utc->tm_mon], utc->tm_year + 1900, utc->tm_hour, utc->tm_min, utc->tm_sec);
  return text;
}

}  // namespace tyk::net
