// Per-thread state of the stand-in and the thread object behind thread handles.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync.h"

namespace kq::win32 {

// A thread handle's object: signalled when the thread has ended.
class Thread : public Waitable {
 public:
  Thread();
  bool signaled(uint32_t) const override { return exited_; }

  // Host thread id; waits until the new thread has reported it.
  uint32_t tid() const;
  void set_tid(uint32_t tid);
  bool exited() const { return exited_; }  // under wait_lock(), or as a hint

  std::atomic<uint32_t> tid_{0};
  std::atomic<uint32_t> suspend_count{0};
  std::atomic<DWORD> pending_exit_code{0};
  DWORD exit_code = STILL_ACTIVE;  // under wait_lock()
  bool exited_ = false;            // under wait_lock()

  // Kept for GetThreadPriority and friends; the host scheduler is not touched.
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> background{false};
  std::atomic<ULONG> io_priority{2};
  std::atomic<ULONG> page_priority{5};

  std::mutex mu;  // description and the times below
  std::wstring description;
  std::string host_name;  // the thread's host name before its first description
  bool host_name_kept = false;
  int64_t creation_time = 0;  // FILETIME units
  int64_t exit_time = 0;
  int64_t kernel_time = 0;  // at exit
  int64_t user_time = 0;
};

// What the stand-in keeps per thread; made on a thread's first use of it and torn down at
// its end (the thread's mutexes are then abandoned and its handle signalled).
struct ThreadState {
  ThreadState();
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  uint32_t tid;
  std::atomic<uint32_t> local_word{0};
  Waiter local;                         // waits on objects of this process
  Waiter shared;                        // waits that include a named object
  std::shared_ptr<void> shared_lease;   // the segment slot behind `shared`
  const void* shared_segment = nullptr;
  Waiter cv;                            // timed condition-variable sleeps
  std::vector<std::shared_ptr<Mutex>> owned;  // under wait_lock()
  std::shared_ptr<Thread> object;       // under the registry lock
  // Synchronous I/O that CancelSynchronousIo may end (SyncIo).
  std::mutex io_mu;
  int io_cancel_fd = -1;  // eventfd, made on the thread's first such wait
  bool in_io = false;     // under io_mu
  // Asynchronous procedure calls waiting for an alertable wait of the thread, and the
  // waiter of the alertable wait in progress (both under wait_lock()).
  std::deque<std::function<void()>> apcs;
  Waiter* alertable = nullptr;
  void* tls[64] = {};
  std::unique_ptr<void*[]> tls_more;    // slots 64..1087, made on first use
};

ThreadState& this_thread();
// One synchronous I/O call of the calling thread that CancelSynchronousIo may end. A cancel
// aims at the whole call, not at one wait inside it: from the call's start to its end a
// cancel aborts it, between two chunks of one transfer too; only a cancel that came before
// the call began is stale.
class SyncIo {
 public:
  SyncIo();
  ~SyncIo();
  SyncIo(const SyncIo&) = delete;
  SyncIo& operator=(const SyncIo&) = delete;
  // Waits until the host descriptor is ready for `events` (POLLIN, POLLOUT) as a blocking
  // read or write would; false with ERROR_OPERATION_ABORTED once the call is cancelled,
  // whatever else the descriptor reports.
  bool wait(int fd, short events);

 private:
  ThreadState& ts_;
};
// Queues a call to the thread `tid` of this process (whose handle object is `object`, when
// given); it runs in the thread's next alertable wait. False when the thread has ended.
bool queue_apc(uint32_t tid, const Thread* object, std::function<void()> call);
// Runs the calling thread's queued calls, oldest first; true when there were any.
bool run_apcs();
// The calling thread's handle object (made on first use for threads the stand-in did not
// create).
std::shared_ptr<Thread> current_thread_object();

}  // namespace kq::win32
