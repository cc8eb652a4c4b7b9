// The task library next to its floors: a task submitted to the default processor and
// awaited (against a bare std::thread pool with a std::future), tasks stored in a task
// queue and drained by one thread (against a locked deque of std::function drained the
// same way), a cancellation with ten callbacks (against an atomic flag and ten
// std::function calls under a mutex), and one task run inline (against a plain call).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tasklib/task_queue.h"

namespace {

using namespace tyk::tasklib;
using tyk::threading::universal_timeout;

// One machine for the process, with the task core in the system folder.
void ensure_machine() {
  // A static local: built on the first call and kept until the process exits, so every benchmark
  // shares one machine listing these libraries in the System32 folder.
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})"));
}

// The plainest pool: threads taking std::function from a locked deque.
class floor_pool {
 public:
  explicit floor_pool(int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        // Each worker waits for work or stop; it returns only when the queue is empty, so work
        // queued before stop still runs.
        for (;;) {
          std::function<void()> work;
          {
            std::unique_lock<std::mutex> hold(lock_);
            ready_.wait(hold, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
          }
          // The work runs outside the lock, so submit and the other workers are not held up by it.
          work();
        }
      });
  }
  ~floor_pool() {
    {
      // stop_ is written under the lock and followed by notify_all, so every waiting worker
      // rechecks its predicate and can exit before the join.
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(work));
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once.
    ready_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

void BM_SubmitRunWait(benchmark::State& state) {
  ensure_machine();
  auto processor = get_default_task_processor();
  int value = 0;
  for (auto _ : state) {
    // A new task each iteration: made, submitted, its result read and kept from being optimized
    // away, then awaited with a timeout that never expires.
    auto t = make_task("round trip", [&value] { return ++value; });
    processor->submit(t->as_task_ifc(), false);
    benchmark::DoNotOptimize(t->get());
    t->wait(universal_timeout::never());
  }
}
BENCHMARK(BM_SubmitRunWait)->UseRealTime();

void BM_SubmitRunWaitFloor(benchmark::State& state) {
  // Two worker threads.
  floor_pool pool(2);
  int value = 0;
  for (auto _ : state) {
    // A promise can be set only once, so each iteration makes a new one; result.get() blocks until
    // a worker has run the work.
    std::promise<int> done;
    std::future<int> result = done.get_future();
    pool.submit([&value, &done] { done.set_value(++value); });
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_SubmitRunWaitFloor)->UseRealTime();

// Tasks per iteration; items processed are iterations times 256, e.g. 100 iterations report 25600.
constexpr int kBatch = 256;

void BM_QueueStoreAndDrain(benchmark::State& state) {
  ensure_machine();
  auto processor = get_default_task_processor();
  task_queue queue;
  int value = 0;
  for (auto _ : state) {
    // All 256 tasks are stored first, then the whole queue is run on the default processor.
    for (int i = 0; i < kBatch; ++i) queue.store(make_task("queued", [&value] { ++value; })->as_task_ifc());
    queue.run_all_stored_tasks(processor);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueStoreAndDrain);

void BM_QueueStoreAndDrainFloor(benchmark::State& state) {
  std::mutex lock;
  std::deque<std::function<void()>> queue;
  int value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The lock is taken once per push, one acquisition per stored task.
      std::lock_guard<std::mutex> hold(lock);
      queue.push_back([&value] { ++value; });
    }
    for (;;) {
      std::function<void()> next;
      {
        // The lock is held only while popping; the work runs unlocked.
        std::lock_guard<std::mutex> hold(lock);
        if (queue.empty()) break;
        next = std::move(queue.front());
        queue.pop_front();
      }
      next();
    }
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueStoreAndDrainFloor);

void BM_CancelWithTenCallbacks(benchmark::State& state) {
  ensure_machine();
  int calls = 0;
  for (auto _ : state) {
    auto t = make_task("cancelled", [] {});
    // The ten handles returned by registration stay alive until the iteration ends, after the
    // cancel.
    std::shared_ptr<keep_registered> cookies[10];
    for (auto& cookie : cookies) cookie = register_cancellation_callback(t.get(), [&calls] { ++calls; });
    t->cancel();
  }
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_CancelWithTenCallbacks);

void BM_CancelWithTenCallbacksFloor(benchmark::State& state) {
  int calls = 0;
  for (auto _ : state) {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::vector<std::function<void()>> callbacks;
    for (int i = 0; i < 10; ++i) {
      std::lock_guard<std::mutex> hold(lock);
      callbacks.push_back([&calls] { ++calls; });
    }
    // exchange lets only the first cancel run the callbacks, done once under the lock.
    if (!cancelled.exchange(true)) {
      std::lock_guard<std::mutex> hold(lock);
      for (auto& callback : callbacks) callback();
    }
  }
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_CancelWithTenCallbacksFloor);

void BM_ExecuteInline(benchmark::State& state) {
  ensure_machine();
  auto processor = get_default_task_processor();
  int value = 0;
  // One task is made and handed to execute per iteration.
  for (auto _ : state) processor->execute(make_task("inline", [&value] { ++value; })->as_task_ifc(), true);
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_ExecuteInline);

void BM_ExecuteInlineFloor(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    // The std::function is built each iteration, so the floor includes its construction as well as
    // the call.
    std::function<void()> work = [&value] { ++value; };
    work();
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_ExecuteInlineFloor);

}  // namespace

BENCHMARK_MAIN();
