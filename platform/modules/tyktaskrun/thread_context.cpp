// Completion states and the per-thread cancellation context: the tasks a thread runs,
// innermost last, each with the cancellation target that the library links to it.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "engine.h"

namespace taskrun {

// thread_context, which the header declares, keeps these: so they are no file-local type.
// The target the library cancels with the running task: ends waits made through it.
class run_target final : public cancellation_ifc, public cancellable_wait_ifc {
 public:
  // Holds its event, callbacks and lock; the event is made on first wait and closed here, and
  // objects are recycled by reuse rather than deleted per run.
  run_target() { InitializeCriticalSection(&lock_); }
  ~run_target() override {
    if (HANDLE event = event_.load()) CloseHandle(event);
    DeleteCriticalSection(&lock_);
  }
  // Copying would duplicate the event handle and the critical section.
  run_target(const run_target&) = delete;
  run_target& operator=(const run_target&) = delete;

  // Answers for its cancellation and wait interfaces; versioned_ifc_id maps to the cancellation
  // face.
  void* query(const GUID& id) override {
    if (id == cancellation_ifc_id || id == versioned_ifc_id) return static_cast<cancellation_ifc*>(this);
    if (id == cancellable_wait_ifc_id) return static_cast<cancellable_wait_ifc*>(this);
    return nullptr;
  }

  // The flag is set and the event signalled before the lock, so waiters wake even while callbacks
  // run; a second call returns true and notifies nobody.
  bool cancel() override {
    if (canceled_.exchange(true)) return true;
    if (HANDLE event = event_.load()) SetEvent(event);
    hold lock(lock_);
    // Iterates a copy and rechecks membership, because a callback may unregister another on this
    // same thread (critical sections are re-entrant) and that one is then skipped.
    std::vector<cancellation_callback*> callbacks = callbacks_;
    for (cancellation_callback* callback : callbacks)
      if (std::find(callbacks_.begin(), callbacks_.end(), callback) != callbacks_.end()) callback->on_cancel(this);
    return false;
  }
  bool is_canceled() override { return canceled_.load(); }
  void register_callback(cancellation_callback* callback) override {
    hold lock(lock_);
    callbacks_.push_back(callback);
  }
  void unregister_callback(cancellation_callback* callback) override {
    hold lock(lock_);
    auto found = std::find(callbacks_.begin(), callbacks_.end(), callback);
    if (found != callbacks_.end()) callbacks_.erase(found);
  }

  // One wait slot is kept for the cancel event, so at most MAXIMUM_WAIT_OBJECTS minus one caller
  // handles; -3 means error, -2 cancelled, -1 timeout.
  int wait_for_handles(const HANDLE* handles, DWORD count, DWORD milliseconds) override {
    if (count >= MAXIMUM_WAIT_OBJECTS || (count && !handles)) return -3;
    HANDLE canceled = event();
    if (!canceled) return -3;
    if (canceled_.load()) return -2;
    HANDLE all[MAXIMUM_WAIT_OBJECTS];
    std::copy(handles, handles + count, all);
    all[count] = canceled;
    DWORD result = WaitForMultipleObjects(count + 1, all, FALSE, milliseconds);
    if (result == WAIT_TIMEOUT) return -1;
    // Example with count 2: WAIT_OBJECT_0 + 1 gives 1, and WAIT_OBJECT_0 + 2, the cancel event,
    // gives -2.
    if (result < WAIT_OBJECT_0 + count) return static_cast<int>(result - WAIT_OBJECT_0);
    if (result == WAIT_OBJECT_0 + count) return -2;
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) return static_cast<int>(result - WAIT_ABANDONED_0);
    return -3;
  }

  // Ready for the next run of its thread.
  void reuse() {
    // Clears the flag, resets the event and forgets callbacks so the next frame starts not
    // cancelled.
    canceled_.store(false);
    if (HANDLE event = event_.load()) ResetEvent(event);
    hold lock(lock_);
    callbacks_.clear();
  }

 private:
  HANDLE event() { return lazy_event(event_); }

  std::atomic<bool> canceled_{false};
  std::atomic<HANDLE> event_{nullptr};
  CRITICAL_SECTION lock_;
  std::vector<cancellation_callback*> callbacks_;
};

// Keeps a stack of the tasks this thread runs, innermost last, each frame with its lazily made
// target; callback registrations remember the cancellation they went to.
class thread_context final : public task_cancellation_context, public cancellation_link_ifc, public wait_guard_ifc {
 public:
  thread_context() = default;
  ~thread_context() override {
    if (handle_) CloseHandle(handle_);
  }
  thread_context(const thread_context&) = delete;
  thread_context& operator=(const thread_context&) = delete;

  void* query(const GUID& id) override {
    if (id == versioned_ifc_id) return static_cast<versioned_ifc*>(this);
    if (id == cancellation_link_ifc_id) return static_cast<cancellation_link_ifc*>(this);
    if (id == wait_guard_ifc_id) return static_cast<wait_guard_ifc*>(this);
    return nullptr;
  }

  // A frame starts without a target; linked_target makes or recycles one on demand.
  void enter(cancellation_ifc* task) override { frames_.push_back({task, nullptr}); }

  // Searches from the innermost frame, so the latest entry of a task is removed; a task not on the
  // stack is ignored.
  void leave(cancellation_ifc* task) override {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (frame->task != task) continue;
      if (frame->target) {
        frame->target->reuse();
        spare_.push_back(std::move(frame->target));
      }
      // next(frame).base() is the forward iterator to the same frame the reverse iterator points
      // at.
      frames_.erase(std::next(frame).base());
      return;
    }
  }

  // Only the innermost task counts; an empty stack reports false.
  bool is_cancellation_requested() override { return !frames_.empty() && frames_.back().task->is_canceled(); }

  // Does nothing when no task is running; otherwise registers on the innermost task and records it
  // as the source.
  void register_callback(cancellation_callback* callback) override {
    if (frames_.empty()) return;
    cancellation_ifc* source = frames_.back().task;
    source->register_callback(callback);
    registrations_.push_back({callback, source});
  }

  // Finds the latest registration of the callback and unregisters it from its recorded source, not
  // from the current innermost task.
  void unregister_callback(cancellation_callback* callback) override {
    for (auto registration = registrations_.rbegin(); registration != registrations_.rend(); ++registration) {
      if (registration->callback != callback) continue;
      cancellation_ifc* source = registration->source;
      registrations_.erase(std::next(registration).base());
      source->unregister_callback(callback);
      return;
    }
  }

  // Null with no running task; otherwise the innermost frame's target, taken from spare_ when one
  // is left over.
  cancellation_ifc* linked_target() override {
    if (frames_.empty()) return nullptr;
    frame& innermost = frames_.back();
    if (!innermost.target) {
      if (spare_.empty()) {
        innermost.target = std::make_unique<run_target>();
      } else {
        innermost.target = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    return innermost.target.get();
  }

  // True for any task anywhere on this thread's stack.
  bool must_not_wait_for(cancellation_ifc* task) override {
    return std::any_of(frames_.begin(), frames_.end(), [task](const frame& f) { return f.task == task; });
  }

  // GetCurrentThread is a pseudo-handle meaning whoever calls; duplicating it once gives a real
  // handle to this thread that other threads can use.
  HANDLE handle() {
    if (!handle_)
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle_, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    return handle_;
  }

 private:
  struct frame {
    cancellation_ifc* task;
    std::unique_ptr<run_target> target;
  };
  struct registration {
    cancellation_callback* callback;
    cancellation_ifc* source;
  };

  std::vector<frame> frames_;
  std::vector<std::unique_ptr<run_target>> spare_;
  std::vector<registration> registrations_;
  HANDLE handle_ = nullptr;
};

// One context per thread, made on that thread's first call.
thread_context& current_context() {
  // The library stays mapped once loaded, so its threads' destructors can always run.
  thread_local thread_context context;
  return context;
}

HANDLE current_thread_handle() { return current_context().handle(); }

// Rounds microseconds up to whole milliseconds, e.g. 1001 gives 2, and clamps finite values to
// INFINITE - 1 so they never wait forever.
DWORD wait_milliseconds(universal_timeout timeout) {
  if (timeout.infinite) return INFINITE;
  if (timeout.duration <= 0) return 0;
  int64_t milliseconds = (timeout.duration + 999) / 1000;
  return milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
}

task_state::~task_state() {
  if (HANDLE event = event_.load()) CloseHandle(event);
}

// If two threads race, the loser closes the event it made and returns the one stored first; null
// when no event could be made.
HANDLE lazy_event(std::atomic<HANDLE>& slot) {
  HANDLE event = slot.load();
  if (event) return event;
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!made) return nullptr;
  if (!slot.compare_exchange_strong(event, made)) {
    CloseHandle(made);
    return event;
  }
  return made;
}

HANDLE task_state::event() { return lazy_event(event_); }

// signal stores the flag before it looks for an event and a waiter publishes its event
// before it looks at the flag (both sequentially consistent), so one of them sees the other.
void task_state::signal() {
  signaled_.store(true);
  if (HANDLE event = event_.load()) SetEvent(event);
}

// The event is published before the second flag check, so a signal between the two checks still
// ends the wait.
bool task_state::wait(universal_timeout timeout) {
  if (signaled_.load()) return true;
  DWORD milliseconds = wait_milliseconds(timeout);
  // Zero timeout: reads the flag without making an event.
  if (milliseconds == 0) return signaled_.load();
  HANDLE waitable = event();
  if (!waitable) return false;
  if (!signaled_.load()) WaitForSingleObject(waitable, milliseconds);
  return signaled_.load();
}

// Clears the flag and the event, if one exists, so the state can be waited on again.
void task_state::reset() {
  signaled_.store(false);
  if (HANDLE event = event_.load()) ResetEvent(event);
}

// Runs a task only if this call wins its claim, so a task claimed elsewhere is skipped.
void run_claimed(const std::shared_ptr<task_ifc>& task, bool notify) {
  if (!task->try_claim()) return;
  std::shared_ptr<task_state_ifc> state = task->state();
  struct executing {
    explicit executing(task_state_ifc* state) : state_(state) {
      // The state names the running thread for the whole run; the destructor clears it even if run
      // throws.
      if (state_) state_->set_executing_thread(current_thread_handle());
    }
    ~executing() {
      if (state_) state_->set_executing_thread(nullptr);
    }
    executing(const executing&) = delete;
    executing& operator=(const executing&) = delete;
    task_state_ifc* state_;
  } mark(state.get());
  task->run(notify);
}

}  // namespace taskrun

// Exported entry returning the calling thread's context.
tyk::tasklib::task_cancellation_context* get_this_taskcancellation() { return &taskrun::current_context(); }
