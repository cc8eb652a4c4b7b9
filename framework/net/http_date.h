// The date form of HTTP headers, shared by the transports.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::net {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC), whatever the process's
// locale; empty outside the calendar's range.
std::string HttpDate(int64_t seconds);

}  // namespace tyk::net
