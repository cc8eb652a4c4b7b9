// The recovery thread of the adapter and route managers: after a failed registration it
// retries, in rounds a minute apart, until a round succeeds, one fails with anything but a
// framework error, or its manager goes.
#pragma once
#include <windows.h>

#include <functional>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

struct log_point;

class recovery_worker {
 public:
  struct points {
    log_point& start;
    log_point& stopped;
    log_point& succeeded;
    log_point& retry;   // a framework error: another round
    log_point& failed;  // anything else: the thread ends
  };

  // `manager_lock` is the manager's own lock; it must outlive the worker. Throws when no
  // wake event can be made.
  explicit recovery_worker(std::mutex& manager_lock);
  // Stops and joins the thread.
  ~recovery_worker();
  recovery_worker(const recovery_worker&) = delete;
  recovery_worker& operator=(const recovery_worker&) = delete;

  // Called with the manager lock held. Starts the thread unless one was started before: one
  // at a time, and the running one retries everything. Each round is a 60-second wait
  // (awake time, without the manager lock), then `round` under the manager lock.
  void start(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, const points& logged,
             std::function<void()> round);
  // Tells a waiting thread to end and joins it; without the manager lock held.
  void stop();

 private:
  void run(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, const points& logged,
           const std::function<void()>& round);

  std::mutex& manager_lock_;
  bool stop_requested_ = false;  // guarded by the manager lock
  HANDLE wake_;                  // manual-reset event: set when the manager goes
  std::thread thread_;
};

}  // namespace tyk::nevo
