// A bounded wait for a condition that other threads or processes bring about: asks
// every 10 ms until it holds or the bound passes (a bound a passing test never reaches).
#pragma once
#include <chrono>
#include <thread>

namespace kq::testing {

template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += std::chrono::milliseconds(10)) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// eventually(done), given up at once when `alive` no longer holds: what was awaited can no
// longer come (the process that was to bring it ended).
template <class Alive, class Done>
bool eventually_while(Alive alive, Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  bool gone = false;
  const bool ended = eventually(
      [&] {
        if (done()) return true;
        if (alive()) return false;
        gone = !done();  // it may have come just before the end
        return true;
      },
      bound);
  return ended && !gone;
}

}  // namespace kq::testing
