// Event routing in one process next to its floors: a JSON request through the routing
// core to a JSON handler (against calling the handler's member with the same values),
// and an event to eight subscribers, awaited until all ran (against handing the event to
// one plain worker thread that calls the eight functions).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"

namespace {

namespace er = tyk::event_routing;

// Built on the first call and kept for the whole process; it loads the listed libraries that the
// routing benchmarks need before any handler is constructed.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})"));
}

// Gives every benchmark the same payload: two scalars and an eight-element array 0, 10, ..., 70.
Json::Value sample_params() {
  Json::Value params;
  params["profile"] = 2;
  params["reason"] = "user";
  params["values"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 8; ++i) params["values"].append(i * 10);
  return params;
}

// Registers its handler under "bench.Echo" when it is constructed; its destructor calls clear()
// before the base part is destroyed.
class Echo final : public er::JsonHandlers {
 public:
  Echo() { AddJsonRequestHandler("bench.Echo", &Echo::Handle, "bench"); }
  ~Echo() override { clear(); }
  // Copies the whole input under "echo", so the output is at least as large as params.
  void Handle(const Json::Value& in, Json::Value& out, Json::Value&) { out["echo"] = in; }
};

void BM_JsonRequestThroughRouting(benchmark::State& state) {
  ensure_machine();
  Echo echo;
  Json::Value params = sample_params(), out, err;
  for (auto _ : state) {
    // The request's result is ignored; out is reused and overwritten on every iteration.
    er::SendJsonRequest("bench.Echo", params, out, err, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonRequestThroughRouting);

void BM_JsonRequestFloor_DirectCall(benchmark::State& state) {
  ensure_machine();
  Echo echo;
  Json::Value params = sample_params();
  for (auto _ : state) {
    Json::Value in = params, out, err;  // the copies the holders make
    echo.Handle(in, out, err);
    Json::Value result = out;
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_JsonRequestFloor_DirectCall);

// Shared by the routed benchmark and the plain-thread floor, so both wait for the same number of
// handler runs.
constexpr int kSubscribers = 8;

// Counts handler runs; the benchmark waits for all of one event's.
class Countdown {
 public:
  // Must run before the event is raised. If a handler finished first, left_ would go from 0 to -1,
  // never hit zero again, and wait() would block forever.
  void arm(int n) {
    std::lock_guard<std::mutex> hold(lock_);
    left_ = n;
  }
  void done() {
    std::lock_guard<std::mutex> hold(lock_);
    // Only reaching exactly zero wakes the waiter. Extra calls past zero drive the count negative
    // without any notify.
    if (--left_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers spurious wakeups and a count that reached zero before wait() started.
    zero_.wait(hold, [this] { return left_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  int left_ = 0;
};

class Subscribers final : public er::JsonHandlers {
 public:
  explicit Subscribers(Countdown& countdown) : countdown_(countdown) {
    // The same member is registered eight times under one event name; the countdown expects one
    // run per registration per event, or wait() never returns.
    for (int i = 0; i < kSubscribers; ++i) AddJsonEventHandler<Subscribers>("bench.Status", &Subscribers::On, nullptr, "bench");
  }
  ~Subscribers() override { clear(); }
  void On(const Json::Value& data) {
    benchmark::DoNotOptimize(data);
    countdown_.done();
  }

 private:
  Countdown& countdown_;
};

void BM_EventFanOutThroughRouting(benchmark::State& state) {
  ensure_machine();
  Countdown countdown;
  Subscribers subscribers(countdown);
  Json::Value data = sample_params();
  for (auto _ : state) {
    // Armed before raising so that no handler can finish ahead of the count.
    countdown.arm(kSubscribers);
    er::RaiseJsonEvent("bench.Status", data, {});
    countdown.wait();
  }
}
// Wall time, because the handlers run off the timing thread and its CPU time would miss them.
BENCHMARK(BM_EventFanOutThroughRouting)->UseRealTime();

void BM_EventFanOutFloor_PlainThread(benchmark::State& state) {
  Countdown countdown;
  std::vector<std::function<void(const Json::Value&)>> handlers;
  for (int i = 0; i < kSubscribers; ++i)
    handlers.push_back([&countdown](const Json::Value& data) {
      benchmark::DoNotOptimize(data);
      countdown.done();
    });
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Json::Value> queue;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      Json::Value event;
      {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return stop || !queue.empty(); });
        // The worker exits only when stop is set and the queue is empty, so queued events are
        // still handled after stop.
        if (queue.empty()) return;
        event = std::move(queue.front());
        queue.pop_front();
      }
      // The handlers run outside the lock, as a routing worker would.
      for (auto& handler : handlers) handler(event);
    }
  });
  Json::Value data = sample_params();
  for (auto _ : state) {
    countdown.arm(kSubscribers);
    {
      std::lock_guard<std::mutex> hold(lock);
      // A copy of data is pushed each time, so the queue owns its event.
      queue.push_back(data);
    }
    ready.notify_one();
    countdown.wait();
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set under the lock so the worker's predicate cannot miss it between its check and its wait.
    stop = true;
  }
  ready.notify_one();
  // Joined before handlers, countdown and queue leave scope, since the worker captures them by
  // reference.
  worker.join();
}
BENCHMARK(BM_EventFanOutFloor_PlainThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
