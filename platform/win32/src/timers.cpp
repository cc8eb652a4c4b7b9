// Timer queues, thread-pool timers and work items: one dispatcher thread per process
// keeps the timers in due order on the timer timeline (clock.h) and hands each expiry to a
// pool that grows on demand, so long callbacks never delay others.
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "clock.h"
#include "futex.h"
#include "kq/checked_mutex.h"
#include "kq/invariant.h"
#include "sync.h"
#include "wake_log.h"

struct _TP_CALLBACK_INSTANCE {
  int unused;
};

namespace kq::win32 {
struct Timer;
}

struct _TP_TIMER {
  std::shared_ptr<kq::win32::Timer> timer;
};

namespace kq::win32 {

namespace {

// --- the pool ------------------------------------------------------------------------

class Pool {
 public:
  static Pool& get() {
    static Pool* p = new Pool;  // workers outlive static destruction
    return *p;
  }

  // False when the item cannot run: no worker exists and none can be started.
  bool submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(fn));
    // Every queued item has a worker of its own: idle ones first, else a new one.
    if (q_.size() > idle_ && threads_ < kMaxThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {
          q_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  static constexpr auto kIdleRetire = std::chrono::seconds(60);

  void work() {
    prctl(PR_SET_NAME, "kq-pool", 0, 0, 0);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleRetire, [&] { return !q_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto fn = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

_TP_CALLBACK_INSTANCE g_instance{};

}  // namespace

// --- timers ----------------------------------------------------------------------------

struct TimerQueue;

struct Timer {
  // Fixed at creation.
  WAITORTIMERCALLBACK queue_callback = nullptr;
  PTP_TIMER_CALLBACK pool_callback = nullptr;
  PVOID context = nullptr;
  ULONG flags = 0;
  HANDLE handle = nullptr;               // queue timers
  std::shared_ptr<TimerQueue> queue;     // queue timers
  _TP_TIMER* tp = nullptr;               // pool timers, freed once closed and idle

  // Under the service's lock.
  int64_t due = 0;  // timer timeline, ns
  int64_t period = 0;
  bool armed = false;
  bool deleted = false;
  uint64_t heap_seq = 0;    // the live heap entry
  uint64_t cancel_gen = 0;  // bumped to drop callbacks queued but not started
  int queued = 0;
  int running = 0;
  std::vector<uint32_t> running_tids;
  std::vector<std::shared_ptr<Event>> completion;
  std::vector<void*> armed_by;  // the arming call's stack, while the wake log is on

  const void* callback() const {
    return queue_callback ? reinterpret_cast<const void*>(queue_callback) : reinterpret_cast<const void*>(pool_callback);
  }

  int outstanding_for(uint32_t tid) const {
    return queued + running - static_cast<int>(std::count(running_tids.begin(), running_tids.end(), tid));
  }
  bool running_on(uint32_t tid) const {
    return std::find(running_tids.begin(), running_tids.end(), tid) != running_tids.end();
  }
};

namespace {

// The wake of a thread that reads the timerfd: a jump of the clock fires it.
Waiter backup_waiter(int fd) {
  Waiter w;
  w.mode = Waiter::Mode::timer_fd;
  w.fd = fd;
  return w;
}

}  // namespace

struct TimerQueue {
  HANDLE handle = nullptr;
  std::vector<std::shared_ptr<Timer>> timers;  // under the service's lock
};

namespace {

class Service {
 public:
  static Service& get() {
    static Service* s = new Service;  // the dispatcher outlives static destruction
    return *s;
  }

  kq::checked_mutex mu;
  std::condition_variable_any idle_cv;  // a timer's callbacks have all ended

  // Handles of queues and queue timers: values no kernel handle takes.
  HANDLE add_queue(std::shared_ptr<TimerQueue> q) {
    q->handle = next_handle();
    queues_[q->handle] = q;
    return q->handle;
  }
  std::shared_ptr<TimerQueue> queue(HANDLE h) {
    if (!h) return default_queue();
    auto it = queues_.find(h);
    return it == queues_.end() ? nullptr : it->second;
  }
  void remove_queue(HANDLE h) { queues_.erase(h); }
  std::shared_ptr<TimerQueue> default_queue() {
    if (!default_) default_ = std::make_shared<TimerQueue>();
    return default_;
  }
  HANDLE add_timer(std::shared_ptr<Timer> t) {
    t->handle = next_handle();
    timers_[t->handle] = t;
    return t->handle;
  }
  std::shared_ptr<Timer> timer(HANDLE h) {
    auto it = timers_.find(h);
    return it == timers_.end() ? nullptr : it->second;
  }
  void remove_timer(HANDLE h) { timers_.erase(h); }

  // Under mu: the timer timeline, for a due time. The process follows the machine's clock
  // first (the timer threads are sleepers from here on), so an advance that comes after
  // this reading moves the timer, even the first one of the process or of a machine it
  // has just moved to.
  int64_t now() {
    mu.assert_held();
    if (backup_fd_ >= 0) clock::add_sleeper(&standby_waiter_);
    return clock::timer_now();
  }

  // Under mu. False when no timer thread runs and none can be started.
  bool arm(const std::shared_ptr<Timer>& t, int64_t due) {
    mu.assert_held();
    if (threads_ == 0 && !start_thread()) return false;
    t->due = due;
    t->armed = true;
    heap_.push(Entry{due, ++t->heap_seq, t});
    if (leader_) {
      if (leader_until_ < 0 || due < leader_until_) wake(leader_);
    } else {
      cover();
    }
    return true;
  }

  void disarm(Timer& t) {
    t.armed = false;
    ++t.heap_seq;
  }

  // Under mu: the timer's callbacks have all ended.
  void settle(Timer& t) {
    mu.assert_held();
    if (t.queued || t.running) return;
    idle_cv.notify_all();
    if (t.deleted) {
      for (auto& e : t.completion) e->set();
      t.completion.clear();
      delete t.tp;
      t.tp = nullptr;
    }
  }

  // Waits, under `lock`, until the timer's callbacks other than the caller's have ended.
  void wait_idle(std::unique_lock<kq::checked_mutex>& lock, Timer& t) {
    uint32_t tid = current_tid();
    idle_cv.wait(lock, [&] { return t.outstanding_for(tid) == 0; });
  }

  void run_callback(const std::shared_ptr<Timer>& t, uint64_t gen) {
    uint32_t tid = current_tid();
    {
      std::lock_guard lock(mu);
      --t->queued;
      if (gen != t->cancel_gen) {
        settle(*t);
        return;
      }
      ++t->running;
      t->running_tids.push_back(tid);
    }
    if (t->queue_callback) t->queue_callback(t->context, TRUE);
    else t->pool_callback(&g_instance, t->context, t->tp);
    std::lock_guard lock(mu);
    --t->running;
    t->running_tids.erase(std::find(t->running_tids.begin(), t->running_tids.end(), tid));
    settle(*t);
  }

 private:
  struct Entry {
    int64_t due;
    uint64_t seq;
    std::shared_ptr<Timer> timer;
    bool operator>(const Entry& o) const { return due > o.due; }
  };

  HANDLE next_handle() { return reinterpret_cast<HANDLE>((uintptr_t(1) << 40) + (++handles_) * 8); }

  // Timer threads. One of them, the leader, sleeps until the earliest due time; when it
  // comes, the leader runs that expiry's callback itself (one wake-up per expiry, none
  // for a hand-over). While no leader sleeps (its callbacks run), another thread stands
  // by on a kernel timer that is set to the earliest due time and moved without waking
  // anybody, so a long callback never delays the others. More expiries due at once go
  // to the pool. Threads beyond these two roles end.
  void timer_thread() {
    prctl(PR_SET_NAME, "kq-timers", 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);  // wake on time, not up to 50 us late
    std::atomic<uint32_t> word{0};
    Waiter self{&word};
    clock::add_sleeper(&self);
    std::vector<Expiry> mine;
    std::unique_lock lock(mu);
    --starting_;
    for (;;) {
      if (!leader_) {
        leader_ = &self;
        set_backup(-1);  // the leader watches the clock
        for (;;) {
          word.store(0, std::memory_order_seq_cst);
          take_due(mine);
          if (!mine.empty()) break;
          leader_until_ = earliest();
          lock.unlock();
          timespec deadline{};
          if (leader_until_ >= 0) deadline = clock::timer_deadline(leader_until_);
          uint32_t armed = 0;
          if (word.compare_exchange_strong(armed, 2, std::memory_order_seq_cst))
            futex::wait(&word, 2, leader_until_ >= 0 ? &deadline : nullptr);
          lock.lock();
        }
        KQ_INVARIANT(leader_ == &self && "one leader");
        leader_ = nullptr;
      } else if (!standby_) {
        standby_ = true;
        for (;;) {
          stand_by(lock, self);
          backup_until_ = -1;     // a kernel timer that fired is unset
          if (leader_) continue;  // the leader came back before the backup's time
          take_due(mine);
          break;
        }
        KQ_INVARIANT(standby_ && "one standby");
        standby_ = false;
        if (mine.empty()) continue;  // nothing due: lead
      } else {
        clock::remove_sleeper(&self);
        --threads_;
        return;
      }
      // This thread runs callbacks now: the earliest due time is watched meanwhile.
      cover();
      lock.unlock();
      for (Expiry& e : mine) {
        if (wake_log::on()) wake_log::write("timer", e.timer->callback(), e.armed_by);
        run_callback(e.timer, e.gen);
      }
      mine.clear();
      lock.lock();
    }
  }

  // Under mu: waits until the backup's time comes or the clock jumps. On the kernel timer,
  // which moves without waking anybody; without one (no descriptor was free when the
  // service started, or it failed) on the thread's own word, until the due time or a
  // wake from set_backup when that comes earlier.
  void stand_by(std::unique_lock<kq::checked_mutex>& lock, Waiter& self) {
    mu.assert_held();
    if (backup_usable_) {
      lock.unlock();
      uint64_t expirations = 0;
      const bool failed = ::read(backup_fd_, &expirations, sizeof expirations) < 0 && errno != EINTR;
      lock.lock();
      if (!failed) return;
      backup_usable_ = false;
    }
    standby_word_ = &self;
    for (;;) {
      self.word->store(0, std::memory_order_seq_cst);
      if (backup_until_ >= 0 && clock::timer_now() >= backup_until_) break;
      const bool limited = backup_until_ >= 0;
      timespec deadline{};
      if (limited) deadline = clock::timer_deadline(backup_until_);
      lock.unlock();
      uint32_t armed = 0;
      if (self.word->compare_exchange_strong(armed, 2, std::memory_order_seq_cst))
        futex::wait(self.word, 2, limited ? &deadline : nullptr);
      lock.lock();
    }
    standby_word_ = nullptr;
  }

  struct Expiry {
    std::shared_ptr<Timer> timer;
    uint64_t gen;
    std::vector<void*> armed_by;  // for the wake log
  };

  // Under mu: takes the expiries due now. The first one (and those asking to run in the
  // timer thread) go to `mine`, to run on this thread; the others to the pool.
  void take_due(std::vector<Expiry>& mine) {
    mu.assert_held();
    int64_t now = clock::timer_now();
    while (!heap_.empty() && heap_.top().due <= now) {
      Entry e = heap_.top();
      heap_.pop();
      Timer& t = *e.timer;
      if (stale(e)) continue;
      if (t.period) {
        // A fixed rate. Periods missed in a stall (or a jump of the clock) are skipped,
        // not fired in a burst, and the timer stays in phase.
        int64_t next = t.due + t.period;
        if (next <= now) next += ((now - next) / t.period + 1) * t.period;
        t.due = next;
        heap_.push(Entry{next, ++t.heap_seq, e.timer});
      } else {
        t.armed = false;
      }
      ++t.queued;
      std::vector<void*> armed_by = wake_log::on() ? t.armed_by : std::vector<void*>{};
      if (mine.empty() || (t.flags & WT_EXECUTEINTIMERTHREAD)) {
        mine.push_back(Expiry{e.timer, t.cancel_gen, std::move(armed_by)});
        continue;
      }
      bool queued = Pool::get().submit([timer = e.timer, gen = t.cancel_gen, armed_by = std::move(armed_by)] {
        if (wake_log::on()) wake_log::write("timer", timer->callback(), armed_by);
        Service::get().run_callback(timer, gen);
      });
      if (!queued) {
        --t.queued;  // no thread to run it: this expiry is lost
        settle(t);
      }
    }
  }

  static bool stale(const Entry& e) { return e.seq != e.timer->heap_seq || !e.timer->armed || e.timer->deleted; }

  // Under mu: the earliest due time, -1 when none (entries of timers changed since are
  // dropped first, so that they wake nobody).
  int64_t earliest() {
    mu.assert_held();
    while (!heap_.empty() && stale(heap_.top())) heap_.pop();
    return heap_.empty() ? -1 : heap_.top().due;
  }

  // Under mu, while no leader sleeps: the earliest due time is watched by the thread
  // that stands by, or by one that starts.
  void cover() {
    mu.assert_held();
    if (!standby_ && starting_ == 0) start_thread();
    int64_t due = earliest();
    if (due != backup_until_) set_backup(due);
  }

  // Under mu: the standby's kernel timer at a due time (-1: never).
  void set_backup(int64_t due) {
    mu.assert_held();
    if (due == backup_until_) return;
    const int64_t before = backup_until_;
    backup_until_ = due;
    if (!backup_usable_) {
      // A standby sleeping on its word wakes for a time earlier than its own.
      if (standby_word_ && due >= 0 && (before < 0 || due < before)) wake(standby_word_);
      return;
    }
    itimerspec when{};
    if (due >= 0) {
      when.it_value = clock::timer_deadline(due);
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    if (::timerfd_settime(backup_fd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) return;
    // The kernel timer cannot be moved: standbys sleep on their words from now on. Fired at
    // once, it sends one reading it there (a descriptor gone for good fails its read).
    backup_usable_ = false;
    itimerspec at_once{};
    at_once.it_value.tv_nsec = 1;
    (void)::timerfd_settime(backup_fd_, 0, &at_once, nullptr);
  }

  // Under mu. False when no thread could be started.
  bool start_thread() {
    mu.assert_held();
    try {
      std::thread([this] { timer_thread(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    ++starting_;
    return true;
  }

  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::unordered_map<HANDLE, std::shared_ptr<TimerQueue>> queues_;
  std::unordered_map<HANDLE, std::shared_ptr<Timer>> timers_;
  std::shared_ptr<TimerQueue> default_;
  uint64_t handles_ = 0;
  size_t threads_ = 0;
  size_t starting_ = 0;        // started, not yet in the loop
  Waiter* leader_ = nullptr;   // the leader's wake word, while it sleeps
  int64_t leader_until_ = -1;  // the time it sleeps until, -1: no limit
  bool standby_ = false;
  int64_t backup_until_ = -1;
  // The standby's timer; a jump of the machine's clock fires it at once. Without it the
  // standby sleeps on its word (standby_word_ while it does).
  int backup_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  bool backup_usable_ = backup_fd_ >= 0;
  Waiter* standby_word_ = nullptr;
  Waiter standby_waiter_ = backup_waiter(backup_fd_);
};

int64_t ms_to_ns(uint64_t ms) { return static_cast<int64_t>(ms) * 1000000; }

// Deletes a queue's timer under the lock; how DeleteTimerQueueTimer's completion event
// asks. Returns the call's result (last error set).
BOOL finish_delete(std::unique_lock<kq::checked_mutex>& lock, const std::vector<std::shared_ptr<Timer>>& timers, HANDLE event) {
  Service& s = Service::get();
  uint32_t tid = current_tid();
  auto outstanding = [&] {
    int n = 0;
    for (auto& t : timers) n += t->outstanding_for(tid);
    return n;
  };
  bool own = std::any_of(timers.begin(), timers.end(), [&](auto& t) { return t->running_on(tid); });
  if (event == INVALID_HANDLE_VALUE) {
    // From a callback of its own the delete cannot wait for itself: it returns at once.
    if (own) return fail(ERROR_IO_PENDING);
    for (auto& t : timers) s.wait_idle(lock, *t);
    return TRUE;
  }
  std::shared_ptr<Event> ev;
  if (event) {
    ev = handle_get_as<Event>(event);
    if (!ev) return fail(ERROR_INVALID_HANDLE);
  }
  if (outstanding() == 0 && !own) {
    if (ev) ev->set();
    return TRUE;
  }
  if (ev) {
    if (timers.size() == 1) {
      timers[0]->completion.push_back(ev);
    } else {
      // Several timers: a pool worker waits for all of them, then sets the event.
      lock.unlock();
      bool queued = Pool::get().submit([timers, ev] {
        std::unique_lock l(Service::get().mu);
        for (auto& t : timers) Service::get().idle_cv.wait(l, [&] { return t->queued + t->running == 0; });
        l.unlock();
        ev->set();
      });
      if (!queued) {
        lock.lock();
        return fail(ERROR_NOT_ENOUGH_MEMORY);
      }
      lock.lock();
    }
  }
  return fail(ERROR_IO_PENDING);
}

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

HANDLE WINAPI CreateTimerQueue(void) {
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  SetLastError(ERROR_SUCCESS);
  return s.add_queue(std::make_shared<TimerQueue>());
}

BOOL WINAPI DeleteTimerQueueEx(HANDLE queue, HANDLE event) {
  Service& s = Service::get();
  std::unique_lock lock(s.mu);
  auto q = queue ? s.queue(queue) : nullptr;
  if (!q) return fail(ERROR_INVALID_HANDLE);
  s.remove_queue(queue);
  std::vector<std::shared_ptr<Timer>> timers;
  timers.swap(q->timers);
  for (auto& t : timers) {
    s.remove_timer(t->handle);
    s.disarm(*t);
    t->deleted = true;
  }
  return finish_delete(lock, timers, event);
}

BOOL WINAPI DeleteTimerQueue(HANDLE queue) { return DeleteTimerQueueEx(queue, nullptr); }

BOOL WINAPI CreateTimerQueueTimer(PHANDLE out, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID param, DWORD due,
                                  DWORD period, ULONG flags) {
  if (!out || !callback) return fail(ERROR_INVALID_PARAMETER);
  std::vector<void*> caller = wake_log::stack_here();
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto q = s.queue(queue);
  if (!q) return fail(ERROR_INVALID_HANDLE);
  auto t = std::make_shared<Timer>();
  t->armed_by = std::move(caller);
  t->queue_callback = callback;
  t->context = param;
  t->flags = flags;
  t->queue = q;
  t->period = (flags & WT_EXECUTEONLYONCE) ? 0 : ms_to_ns(period);
  // The handle is stored under the lock, so before the timer can fire: a callback may
  // read it at once to delete its own timer.
  HANDLE h = s.add_timer(t);
  if (!s.arm(t, s.now() + ms_to_ns(due))) {
    s.remove_timer(h);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  q->timers.push_back(t);
  *out = h;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG due, ULONG period) {
  std::vector<void*> caller = wake_log::stack_here();
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto t = s.timer(timer);
  if (!t || t->queue != s.queue(queue)) return fail(ERROR_INVALID_PARAMETER);
  if (!caller.empty()) t->armed_by = std::move(caller);
  t->period = (t->flags & WT_EXECUTEONLYONCE) ? 0 : ms_to_ns(period);
  if (!s.arm(t, s.now() + ms_to_ns(due))) return fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

BOOL WINAPI DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE event) {
  Service& s = Service::get();
  std::unique_lock lock(s.mu);
  auto t = s.timer(timer);
  if (!t || t->queue != s.queue(queue)) return fail(ERROR_INVALID_PARAMETER);
  s.remove_timer(timer);
  auto& list = t->queue->timers;
  list.erase(std::remove(list.begin(), list.end(), t), list.end());
  s.disarm(*t);
  t->deleted = true;
  return finish_delete(lock, {t}, event);
}

BOOL WINAPI QueueUserWorkItem(LPTHREAD_START_ROUTINE fn, PVOID context, ULONG) {
  if (!fn) return fail(ERROR_INVALID_PARAMETER);
  if (!Pool::get().submit([fn, context] { fn(context); })) return fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK fn, PVOID context, PTP_CALLBACK_ENVIRON) {
  if (!fn) return fail(ERROR_INVALID_PARAMETER);
  if (!Pool::get().submit([fn, context] { fn(&g_instance, context); })) return fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

PTP_TIMER WINAPI CreateThreadpoolTimer(PTP_TIMER_CALLBACK fn, PVOID context, PTP_CALLBACK_ENVIRON) {
  if (!fn) return fail(ERROR_INVALID_PARAMETER, static_cast<PTP_TIMER>(nullptr));
  auto t = std::make_shared<Timer>();
  t->pool_callback = fn;
  t->context = context;
  t->tp = new _TP_TIMER{t};
  return t->tp;
}

BOOL WINAPI SetThreadpoolTimerEx(PTP_TIMER pti, PFILETIME due, DWORD period, DWORD) {
  if (!pti) return FALSE;
  std::vector<void*> caller = wake_log::stack_here();
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto& t = pti->timer;
  if (!caller.empty()) t->armed_by = std::move(caller);
  bool was_set = t->armed;
  if (!due) {
    s.disarm(*t);
    return was_set;
  }
  auto v = static_cast<int64_t>((uint64_t(due->dwHighDateTime) << 32) | due->dwLowDateTime);
  // Negative: relative, in 100-ns units; otherwise an absolute system time.
  int64_t rel = v < 0 ? -v : v - clock::system_time();
  rel = std::clamp<int64_t>(rel, 0, INT64_MAX / 200);
  t->period = ms_to_ns(period);
  if (!s.arm(t, s.now() + rel * 100)) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return was_set;
}

void WINAPI SetThreadpoolTimer(PTP_TIMER pti, PFILETIME due, DWORD period, DWORD window) {
  SetThreadpoolTimerEx(pti, due, period, window);
}

BOOL WINAPI IsThreadpoolTimerSet(PTP_TIMER pti) {
  if (!pti) return FALSE;
  std::lock_guard lock(Service::get().mu);
  return pti->timer->armed;
}

void WINAPI WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL cancel_pending) {
  if (!pti) return;
  Service& s = Service::get();
  std::unique_lock lock(s.mu);
  std::shared_ptr<Timer> t = pti->timer;
  if (cancel_pending) ++t->cancel_gen;
  s.wait_idle(lock, *t);
}

void WINAPI CloseThreadpoolTimer(PTP_TIMER pti) {
  if (!pti) return;
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  std::shared_ptr<Timer> t = pti->timer;
  s.disarm(*t);
  t->deleted = true;
  // Freed now, or by the last outstanding callback.
  s.settle(*t);
}

}  // extern "C"
