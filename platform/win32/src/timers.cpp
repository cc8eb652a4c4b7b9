// Timer queues, thread-pool timers and work items: one dispatcher thread per process
// keeps the timers in due order on the timer timeline (clock.h) and hands each expiry to a
// pool that grows on demand, so long callbacks never delay others.
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "clock.h"
#include "futex.h"
#include "sync.h"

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

  int outstanding_for(uint32_t tid) const {
    return queued + running - static_cast<int>(std::count(running_tids.begin(), running_tids.end(), tid));
  }
  bool running_on(uint32_t tid) const {
    return std::find(running_tids.begin(), running_tids.end(), tid) != running_tids.end();
  }
};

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

  std::mutex mu;
  std::condition_variable idle_cv;  // a timer's callbacks have all ended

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
  // first (the dispatcher's waiter is a sleeper from here on), so an advance that comes
  // after this reading moves the timer, even the first one of the process or of a machine
  // it has just moved to.
  int64_t now() {
    clock::add_sleeper(&waiter_);
    return clock::timer_now();
  }

  // Under mu. False when the dispatcher thread cannot be started.
  bool arm(const std::shared_ptr<Timer>& t, int64_t due) {
    if (!started_) {
      try {
        std::thread([this] { dispatch(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    bool earlier = heap_.empty() || due < heap_.top().due;
    t->due = due;
    t->armed = true;
    heap_.push(Entry{due, ++t->heap_seq, t});
    if (earlier) wake(&waiter_);
    return true;
  }

  void disarm(Timer& t) {
    t.armed = false;
    ++t.heap_seq;
  }

  // Under mu: the timer's callbacks have all ended.
  void settle(Timer& t) {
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
  void wait_idle(std::unique_lock<std::mutex>& lock, Timer& t) {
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

  void dispatch() {
    prctl(PR_SET_NAME, "kq-timers", 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);  // wake on time, not up to 50 us late
    clock::add_sleeper(&waiter_);
    std::vector<std::pair<std::shared_ptr<Timer>, uint64_t>> inline_now;
    for (;;) {
      std::unique_lock lock(mu);
      waiter_.word->store(0, std::memory_order_seq_cst);
      int64_t now = clock::timer_now();
      while (!heap_.empty() && heap_.top().due <= now) {
        Entry e = heap_.top();
        heap_.pop();
        Timer& t = *e.timer;
        if (e.seq != t.heap_seq || !t.armed || t.deleted) continue;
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
        if (t.flags & WT_EXECUTEINTIMERTHREAD) {
          inline_now.emplace_back(e.timer, t.cancel_gen);
        } else if (!Pool::get().submit(
                       [timer = e.timer, gen = t.cancel_gen] { Service::get().run_callback(timer, gen); })) {
          --t.queued;  // no thread to run it: this expiry is lost
          settle(t);
        }
      }
      int64_t next = heap_.empty() ? -1 : heap_.top().due;
      lock.unlock();
      if (!inline_now.empty()) {
        // WT_EXECUTEINTIMERTHREAD: short callbacks run here, delaying the other timers.
        for (auto& [timer, gen] : inline_now) run_callback(timer, gen);
        inline_now.clear();
        continue;
      }
      timespec dl{};
      if (next >= 0) dl = clock::timer_deadline(next);
      uint32_t armed = 0;
      if (waiter_.word->compare_exchange_strong(armed, 2, std::memory_order_seq_cst))
        futex::wait(waiter_.word, 2, next >= 0 ? &dl : nullptr);
    }
  }

  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::unordered_map<HANDLE, std::shared_ptr<TimerQueue>> queues_;
  std::unordered_map<HANDLE, std::shared_ptr<Timer>> timers_;
  std::shared_ptr<TimerQueue> default_;
  uint64_t handles_ = 0;
  bool started_ = false;
  std::atomic<uint32_t> word_{0};
  Waiter waiter_{&word_};
};

int64_t ms_to_ns(uint64_t ms) { return static_cast<int64_t>(ms) * 1000000; }

// Deletes a queue's timer under the lock; how DeleteTimerQueueTimer's completion event
// asks. Returns the call's result (last error set).
BOOL finish_delete(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Timer>>& timers, HANDLE event) {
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
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto q = s.queue(queue);
  if (!q) return fail(ERROR_INVALID_HANDLE);
  auto t = std::make_shared<Timer>();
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
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto t = s.timer(timer);
  if (!t || t->queue != s.queue(queue)) return fail(ERROR_INVALID_PARAMETER);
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
  Service& s = Service::get();
  std::lock_guard lock(s.mu);
  auto& t = pti->timer;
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
