// A time-out passed by value between the program and the maker's libraries: infinite, or
// a signed duration in microseconds (zero or negative: already over).
#pragma once
#include <cstdint>

namespace tyk::threading {

struct universal_timeout {
  bool infinite = true;
  int64_t duration = 0;  // microseconds; ignored when infinite

  static constexpr universal_timeout never() { return {true, 0}; }
  static constexpr universal_timeout microseconds(int64_t value) { return {false, value}; }
  static constexpr universal_timeout milliseconds(int64_t value) { return {false, value * 1000}; }
};

}  // namespace tyk::threading
