// What the adapter and route managers share: their IP Helper callbacks' guard, and the
// rounds of their recovery thread.
#pragma once
#include <windows.h>

#include <exception>
#include <functional>
#include <mutex>

#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo::detail {

inline constexpr DWORD kRecoveryWaitMs = 60000;

// Runs a callback's body; a failure is logged (a framework error with its text, another
// standard exception with its what(), anything else as it is) and goes no further.
template <class Body>
void guarded_callback(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, log_point& framework,
                      log_point& standard, log_point& unknown, Body&& body) {
  try {
    body();
  } catch (const tyk::exceptions::error& e) {
    engine_log_error(framework, log_rule::logger_holder, classic, channel, e);
  } catch (const std::exception& e) {
    engine_log(standard, log_rule::logger_holder, classic, channel, e.what());
  } catch (...) {
    engine_log(unknown, log_rule::logger_holder, classic, channel);
  }
}

struct recovery_points {
  log_point& start;
  log_point& stopped;
  log_point& succeeded;
  log_point& retry;  // a framework error: another round
  log_point& failed;  // anything else: the thread ends
};

// The recovery thread's body: rounds of a 60-second wait on `wake` (awake time, without
// the manager lock), then `round` under the manager lock, until a round succeeds, one fails
// with anything but a framework error, or `stop` is set.
inline void run_recovery(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                         std::mutex& manager_lock, HANDLE wake, const bool& stop, const recovery_points& points,
                         const std::function<void()>& round) {
  engine_log(points.start, log_rule::logger_holder, classic, channel);
  std::unique_lock<std::mutex> held(manager_lock);
  for (;;) {
    held.unlock();
    WaitForSingleObject(wake, kRecoveryWaitMs);
    held.lock();
    if (stop) {
      engine_log(points.stopped, log_rule::logger_holder, classic, channel);
      return;
    }
    try {
      round();
      engine_log(points.succeeded, log_rule::logger_holder, classic, channel);
      return;
    } catch (const tyk::exceptions::error& e) {
      engine_log_error(points.retry, log_rule::logger_holder, classic, channel, e);
    } catch (...) {
      engine_log(points.failed, log_rule::logger_holder, classic, channel);
      return;
    }
  }
}

}  // namespace tyk::nevo::detail
