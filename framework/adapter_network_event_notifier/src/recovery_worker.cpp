/*
 * Runs a recovery loop on its own thread: each pass waits up to a minute on a manual-reset event,
 * then takes the manager lock it was given and runs the supplied round under it. A framework error
 * is logged and the loop waits again, while success or any other exception is logged and ends the
 * thread. stop sets the flag under the same lock, sets the event so a pending wait returns at
 * once, and joins.
 */
#include "tyk/framework/nevo/recovery_worker.h"

#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo {

namespace {

constexpr DWORD kRecoveryWaitMs = 60000;
constexpr log_rule kRule = log_rule::logger_holder;

}  // namespace

recovery_worker::recovery_worker(std::mutex& manager_lock)
    : manager_lock_(manager_lock), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!wake_) throw tyk::exceptions::error(GetLastError(), "Failed to create an event");
}

recovery_worker::~recovery_worker() {
  stop();
  CloseHandle(wake_);
}

void recovery_worker::start(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                            const points& logged, std::function<void()> round) {
  // A thread that has finished but was never joined is still joinable, so later calls do nothing
  // until stop has joined it.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, &classic, &channel, logged, round = std::move(round)] { run(classic, channel, logged, round); });
}

void recovery_worker::stop() {
  {
    std::lock_guard<std::mutex> hold(manager_lock_);
    stop_requested_ = true;
  }
  SetEvent(wake_);
  if (thread_.joinable()) thread_.join();
}

void recovery_worker::run(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                          const points& logged, const std::function<void()>& round) {
  engine_log(logged.start, kRule, classic, channel);
  std::unique_lock<std::mutex> held(manager_lock_);
  for (;;) {
    held.unlock();
    WaitForSingleObject(wake_, kRecoveryWaitMs);
    held.lock();
    if (stop_requested_) {
      engine_log(logged.stopped, kRule, classic, channel);
      return;
    }
    try {
      round();
      engine_log(logged.succeeded, kRule, classic, channel);
      return;
    } catch (const tyk::exceptions::error& e) {
      engine_log_error(logged.retry, kRule, classic, channel, e);
    } catch (...) {
      engine_log(logged.failed, kRule, classic, channel);
      return;
    }
  }
}

}  // namespace tyk::nevo
