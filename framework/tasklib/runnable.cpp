/*
 * Runs a task once and records how it ended. run claims the single start through an atomic flag,
 * keeps the object alive through shared_from_this and wraps execute in a timing record. It
 * collects the first exception escaping execute or the timing close, so the end hook and the
 * completion signal still run before that exception is rethrown. Body failures are stored by
 * set_exception and reported under one process-wide lock, and the destructor reports a stored
 * failure that no caller marked as observed. Statistics come from the thread's kernel and user
 * times plus a steady clock, and the impersonation check reverts a thread left impersonating.
 */
#include "tasklib/runnable.h"

#include <windows.h>

#include <typeinfo>

#include "exceptions/structured_exceptions.h"
#include "lifetime/at_exit.h"
#include "lifetime/lifetime_object.h"
#include "log/log.h"
#include "mi/version_check.h"
#include "tasklib/performance.h"
#include "tasklib/timeout.h"
#include "utils/critical_section_lock.h"
#include "utils/replace_all.h"

namespace tyk::tasklib {

namespace {

constexpr tyk::log::area_tag kTag("tasks");
// The code of a thrown program exception as the system reports it.
constexpr DWORD kProgramExceptionCode = 0xE06D7363;

// Serializes the failure reports of all tasks; made by the first task, gone after all.
struct task_failure_reporter {
  task_failure_reporter() { InitializeCriticalSection(&lock); }
  ~task_failure_reporter() { DeleteCriticalSection(&lock); }
  task_failure_reporter(const task_failure_reporter&) = delete;
  task_failure_reporter& operator=(const task_failure_reporter&) = delete;
  CRITICAL_SECTION lock;
};

tyk::lifetime::lifetime_object<task_failure_reporter> g_failure_reporter;

task_failure_reporter* failure_reporter() { return g_failure_reporter.get(tyk::lifetime::order::task_runnables); }

// Logs a failure at `level` with the ending; a cancellation is silent, anything that is
// no standard exception is passed on.
void report_failure(const std::exception_ptr& failure, int level, const std::string& name, const char* ending) {
  // One lock for all tasks, so reports from different threads are written one after another.
  tyk::critical_section_lock lock(&failure_reporter()->lock);
  try {
    // Rethrowing is how the failure's type is found; a type that is neither a cancellation nor a
    // std::exception leaves this function through the rethrow.
    std::rethrow_exception(failure);
  } catch (const canceled_exception&) {
  } catch (const std::exception& e) {
    // For name "load" and ending ": failed." the line reads "task load: failed."; an empty name
    // gives "Unnamed task: failed.".
    std::string text = (name.empty() ? std::string("Unnamed task") : "task " + name) + ending;
    detail::log_with_exception(level, text, e);
  }
}

// Set by the first impersonation dump, so the process raises that dump at most once.
std::atomic<bool> g_impersonation_reported{false};

thread_times_sample take_sample() {
  FILETIME creation, exit, kernel, user;
  // When GetThreadTimes fails, the kernel and user times stay zero.
  thread_times_sample sample{tyk::threading::steady_now_ns(), 0, 0};
  if (GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
    // The two FILETIME halves are joined into one 64-bit count of 100-ns units.
    sample.kernel_time = (static_cast<uint64_t>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
    sample.user_time = (static_cast<uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime;
  }
  return sample;
}

}  // namespace

namespace detail {

void log_with_exception(int level, const std::string& text, const std::exception& e) {
  // Returns before building the string when the log level is above `level`, so a filtered line
  // costs no concatenation.
  if (tyk::log::get_log_level() > level) return;
  tyk::log::write_at_level(level, &kTag, (text + " [e:'" + e.what() + "']").c_str());
}

}  // namespace detail

runnable::runnable(std::shared_ptr<task_state_ifc> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)) {
  InitializeCriticalSection(&task_lock_);
  // Touches the shared reporter now, so it exists before this runnable can report a failure.
  failure_reporter();
  // started_ is declared as 1 and opened only here, once the lock and the reporter are ready;
  // until then run returns at once.
  started_.store(0, std::memory_order_release);
}

runnable::~runnable() {
  // Only a failure that no caller marked as observed is reported at destruction.
  if (exception_ && !exception_observed_.load(std::memory_order_acquire)) {
    try {
      report_failure(exception_, 7, name_, ": failed without a caller check.");
    } catch (...) {
      // A destructor cannot pass on what is no standard exception.
    }
  }
  DeleteCriticalSection(&task_lock_);
}

void runnable::run(bool notify) {
  // The first caller wins the exchange; a second or concurrent call sees 1 and returns without
  // running anything.
  if (started_.exchange(1, std::memory_order_acq_rel)) return;
  ensure_name();
  // A strong reference, so the runnable outlives its own run even if its other owners let go; this
  // needs an owning shared_ptr to exist already.
  std::shared_ptr<runnable> self = shared_from_this();
  on_run_begin();
  // Set by execute once the cancellation link is made; the timing record reads it at close to
  // decide whether to log.
  bool reached = false;
  std::exception_ptr escaped;
  try {
    // If the timing constructor throws, the outer catch keeps that failure and execute is skipped.
    detail::runnable_timing timing(&reached, kind_, name_);
    try {
      execute(reached);
    } catch (...) {
      escaped = std::current_exception();
    }
    try {
      timing.close();
    } catch (...) {
      // Only the first failure is kept: a failure from execute wins over one from the close.
      if (!escaped) escaped = std::current_exception();
    }
  } catch (...) {
    if (!escaped) escaped = std::current_exception();
  }
  // If the end hook throws, completion is still signalled, and the hook's exception replaces any
  // escaped one.
  try {
    on_run_end(self);
  } catch (...) {
    if (notify) signal_completion(self);
    throw;
  }
  // Signalled before rethrowing, so waiters wake even when the run ends with an exception.
  if (notify) signal_completion(self);
  if (escaped) std::rethrow_exception(escaped);
}

void runnable::signal_completion(std::shared_ptr<runnable>& self) {
  if (!self) return;
  std::shared_ptr<task_state_ifc> state;
  {
    tyk::critical_section_lock lock(&task_lock_);
    // The state is copied first, because self.reset may destroy this runnable; after it only the
    // local copy is touched.
    state = state_;
  }
  self.reset();
  if (state) state->signal();
}

void runnable::execute(bool& reached) {
  // The link stays registered for the rest of execute and is released when `link` goes out of
  // scope.
  std::shared_ptr<keep_registered> link = link_outer_cancellation();
  // A throw from link_outer_cancellation leaves reached false, so the timing record does not log.
  reached = true;
  uint32_t flags = after_run_check_flags();
  thread_times_sample begin = take_sample();
  // before_body and body share one guard, so a failure in before_body skips body, while after_body
  // still runs in its own guard.
  guard_body([this] {
    before_body();
    body();
  });
  guard_body([this] { after_body(); });
  // Neither the statistics nor the checks can fail the task; their exceptions go to the
  // structured-exception report.
  report_and_swallow([&] { add_run_statistics(begin, take_sample()); });
  report_and_swallow([&] { after_run_checks(flags); });
}

void runnable::after_run_checks(uint32_t flags) {
  if (flags & 1) impersonation_check();
}

void runnable::ensure_name() {
  // typeid(*this) gives the dynamic type, so the name is that of the most derived class.
  if (name_.empty()) name_ = tyk::mi::detail::type_name(typeid(*this));
}

void runnable::set_exception(std::exception_ptr failure) {
  {
    tyk::critical_section_lock lock(&task_lock_);
    // Only the first failure is stored, but every failure is reported, outside task_lock_.
    if (!exception_) exception_ = failure;
  }
  report_failure(failure, 2, name_, ": failed.");
}

void runnable::add_run_statistics(const thread_times_sample& begin, const thread_times_sample& end) {
  tyk::critical_section_lock lock(&task_lock_);
  ++statistics_.runs;
  statistics_.kernel_time += end.kernel_time - begin.kernel_time;
  statistics_.user_time += end.user_time - begin.user_time;
  // Example: samples taken 1,000 and 4,500 ns apart add 3,500 to elapsed_ns, and runs grows by one
  // for each call.
  statistics_.elapsed_ns += static_cast<uint64_t>(end.steady_ns - begin.steady_ns);
}

std::exception_ptr runnable::stored_exception() {
  tyk::critical_section_lock lock(&task_lock_);
  return exception_;
}

bool runnable::thread_is_impersonating() {
  HANDLE token = nullptr;
  // A thread has its own token only while it impersonates; without one the call fails and false is
  // returned.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) return false;
  CloseHandle(token);
  return true;
}

void runnable::impersonation_check() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) return;
  // Only the first impersonation found in the process raises a dump; later ones are only reverted.
  if (!g_impersonation_reported.exchange(true)) {
    std::string name = name_;
    // Example: "class app::loader" becomes " app.loader", so the text reads "Still Impersonated-
    // app.loader".
    replace_all(name, "struct", "");
    replace_all(name, "class", "");
    replace_all(name, "::", ".");
    std::string text = "Still Impersonated";
    if (!name.empty()) text += "-" + name;
    tyk::exceptions::raise_self_dump(0, text.c_str());
  }
  CloseHandle(token);
  // Whenever a token was found, the thread ends reverted to its own identity, whether or not a
  // dump was raised.
  RevertToSelf();
}

void runnable::report_current_exception() {
  // A record with only the code set and no context is what reaches the structured-exception
  // report.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kProgramExceptionCode;
  EXCEPTION_POINTERS pointers{&record, nullptr};
  tyk::exceptions::report_structured_exception(&pointers);
}

}  // namespace tyk::tasklib
