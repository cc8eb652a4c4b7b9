// The transport's I/O threads: a few per process that take turns at the I/O (one strand
// runs every handler), run the requests that arrive on the thread that read them, and
// keep a thread that stands by on a kernel timer for when requests keep every thread.
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/invariant.h"
#include "rpc_log.h"
#include "transport_internal.h"

namespace rpcx {
namespace detail {

namespace {

// The process's transport threads; never destroyed (they run until the process ends).
// Every handler of the transport runs in one strand, so its state is touched by one
// thread at a time; a job (a request's handler) runs outside it, on the thread that
// read the request. One thread serves the I/O while no job runs. A job leaves the I/O to
// the other threads; when none serves it, a thread that stands by (on a kernel timer,
// which wakes nobody while it is set and unset again) takes it up once the job has run
// for a moment (10 ms), so a short job costs no hand-over and a long one holds up the
// others briefly.
class io_pool {
 public:
  static io_pool& get() {
    static io_pool* instance = new io_pool;
    return *instance;
  }
  asio::io_context& context() { return context_; }
  const strand_type& strand() const { return strand_; }

  void defer_job(std::function<void()> job) {
    {
      std::lock_guard<checked_mutex> hold(lock_);
      if (jobs_ >= kMaxJobs) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++jobs_;
      if (threads_ < jobs_ + 1) unserved();
      check_counts();
    }
    // Deferred from a handler of this pool: run by this thread right after it.
    asio::defer(context_, [this, job = std::move(job)]() mutable { run_jobs(std::move(job)); });
  }

  // From a job: `send` runs once the job has ended (false elsewhere: nothing was done).
  static bool at_job_end(std::function<void()> send) {
    if (!t_at_end) return false;
    t_at_end->push_back(std::move(send));
    return true;
  }

 private:
  static constexpr size_t kMaxJobs = 64;
  static constexpr auto kParkedFor = std::chrono::minutes(1);
  // How long the jobs may keep every thread before one stands up for the I/O. Beyond the
  // scheduler's tick, so that setting and unsetting the timer for each request does not
  // reprogram the processor's timer (a few microseconds each, more in a virtual machine).
  static constexpr long kGraceNs = 10000000;

  io_pool() : guard_(asio::make_work_guard(context_)), strand_(asio::make_strand(context_)) {
    std::lock_guard<checked_mutex> hold(lock_);
    if (start_thread(true)) ++threads_;
  }

  // Under the lock: a thread that serves the I/O (counted by the caller) or stands by.
  // False when none could be started.
  bool start_thread(bool serving) {
    lock_.assert_held();
    try {
      std::thread([this, serving] { run(serving); }).detach();
      return true;
    } catch (const std::exception& e) {
      rpc_log(std::string("cannot start a transport thread: ") + e.what());
      return false;
    }
  }

  // Under the lock: no thread serves the I/O beside the jobs. A standby takes it up
  // after the grace: the one there is, else a parked one, else a new one.
  void unserved() {
    lock_.assert_held();
    if (!grace_set_) set_grace(true);
    if (standby_ || standby_called_) return;
    standby_called_ = true;
    if (parked_ > called_) {
      ++called_;
      unparked_.notify_one();
    } else if (!start_thread(false)) {
      standby_called_ = false;
    }
  }

  // Under the lock.
  void set_grace(bool on) {
    lock_.assert_held();
    grace_set_ = on;
    if (!grace_timer_) return;
    itimerspec when{};
    when.it_value.tv_nsec = on ? kGraceNs : 0;
    if (::timerfd_settime(grace_fd_, 0, &when, nullptr) == 0) return;
    // The timer cannot be set: standbys sleep the grace from now on. Fired at once, it
    // sends one reading it there (a descriptor gone for good fails its read).
    rpc_log(std::string("the standby's timer cannot be set: ") + std::strerror(errno));
    grace_timer_ = false;
    when.it_value.tv_nsec = 1;
    (void)::timerfd_settime(grace_fd_, 0, &when, nullptr);
  }

  // A thread's life: it serves the I/O while it is needed there (waiting for it without
  // a time-out: an idle process sleeps), else it stands by, else it parks and ends after
  // a minute parked.
  void run(bool serving) {
    pthread_setname_np(pthread_self(), "kq-rpc");
    std::unique_lock<checked_mutex> hold(lock_);
    for (;;) {
      if (!serving) {
        if (!stand_by(hold)) return;
        serving = true;
      }
      hold.unlock();
      try {
        context_.run_one();
      } catch (const std::exception& e) {
        rpc_log(std::string("transport thread: ") + e.what());
      }
      hold.lock();
      if (threads_ > jobs_ + 1) {
        --threads_;
        serving = false;
      }
      check_counts();
    }
  }

  // Under the lock: stands by, or parks when another stands by already; true once this
  // thread serves the I/O again (counted), false when it is to end.
  bool stand_by(std::unique_lock<checked_mutex>& hold) {
    lock_.assert_held();
    for (;;) {
      if (!standby_) {
        standby_ = true;
        standby_called_ = false;
        while (threads_ >= jobs_ + 1) {
          const bool timer = grace_timer_;
          hold.unlock();
          uint64_t expirations = 0;
          // Without a timer (no descriptor was left for it, or it failed) the grace is
          // slept, not spun.
          if (!timer || ::read(grace_fd_, &expirations, sizeof expirations) < 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(kGraceNs));
          hold.lock();
          grace_set_ = false;  // a kernel timer that fired is unset
        }
        standby_ = false;
        ++threads_;
        // Jobs still keep every other thread: the next one stands by.
        if (threads_ < jobs_ + 1) unserved();
        check_counts();
        return true;
      }
      ++parked_;
      bool called = unparked_.wait_for(hold, kParkedFor, [this] { return called_ > 0; });
      --parked_;
      if (!called) return false;
      --called_;
      check_counts();
    }
  }

  // Under the lock: at most one thread stands by or is on its way to,
  // a call to stand by goes to a parked thread, and the jobs keep within their limit.
  void check_counts() const {
    lock_.assert_held();
    KQ_INVARIANT(!(standby_ && standby_called_));
    KQ_INVARIANT(called_ <= parked_);
    KQ_INVARIANT(jobs_ <= kMaxJobs);
  }

  void run_jobs(std::function<void()> job) {
    for (;;) {
      std::vector<std::function<void()>> at_end;
      t_at_end = &at_end;
      try {
        job();
      } catch (const std::exception& e) {
        rpc_log(std::string("a job failed: ") + e.what());
      } catch (...) {
        rpc_log("a job failed");
      }
      job = nullptr;
      t_at_end = nullptr;
      {
        std::lock_guard<checked_mutex> hold(lock_);
        KQ_INVARIANT(jobs_ > 0);
        if (waiting_.empty()) {
          --jobs_;
          // The I/O has a thread again (this one): the standby need not stand up.
          if (grace_set_ && threads_ >= jobs_ + 1) set_grace(false);
        } else {
          job = std::move(waiting_.front());
          waiting_.pop_front();
        }
      }
      for (auto& send : at_end) send();
      if (!job) return;
    }
  }

  static thread_local std::vector<std::function<void()>>* t_at_end;

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  strand_type strand_;
  const int grace_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  checked_mutex lock_;  // guards what follows
  bool grace_timer_ = grace_fd_ >= 0;  // the timer can be set
  std::condition_variable_any unparked_;
  size_t threads_ = 0;  // serving the I/O or running a job
  size_t jobs_ = 0;     // running
  bool grace_set_ = false;
  bool standby_ = false;         // a thread waits for the grace
  bool standby_called_ = false;  // a thread is on its way to stand by
  size_t parked_ = 0;
  size_t called_ = 0;  // parked threads called to stand by, not yet awake
  std::deque<std::function<void()>> waiting_;
};

thread_local std::vector<std::function<void()>>* io_pool::t_at_end = nullptr;

}  // namespace

asio::io_context& io() { return io_pool::get().context(); }
const strand_type& io_strand() { return io_pool::get().strand(); }

bool at_job_end(std::function<void()> send) { return io_pool::at_job_end(std::move(send)); }

}  // namespace detail

void run_job(std::function<void()> job) { detail::io_pool::get().defer_job(std::move(job)); }

}  // namespace rpcx
