// The messaging server's paths next to their floors: an action's way from a push to its
// run on the action queue's worker, against a plain queue of functions behind a mutex
// and a condition variable; and the user interface's pull of a placement's message list
// from another process, against the bare transport round trip of a request whose reply
// is the same list.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "log/log.h"
#include "opm_event_routing/action_queue.h"
#include "serialization/data_holders.h"
#include "service_peer.h"

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

// The floor: one worker running functions in order.
class plain_queue {
 public:
  plain_queue() : worker_([this] { run(); }) {}
  ~plain_queue() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  void push(std::function<void()> action) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      actions_.push_back(std::move(action));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !actions_.empty(); });
      if (stop_) return;
      std::function<void()> action = std::move(actions_.front());
      actions_.pop_front();
      hold.unlock();
      action();
      hold.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> actions_;
  bool stop_ = false;
  std::thread worker_;
};

// Waits (spinning, as the floor does) until the action has run.
void await(const std::atomic<bool>& ran) {
  while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
}

void BM_ActionQueuePushToRun(benchmark::State& state) {
  tyk::opm::action_queue queue(tyk::log::empty_logger());
  queue.start();
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran = false;
    queue.push(std::make_unique<tyk::opm::executor>(0, [&ran] {
      ran.store(true, std::memory_order_release);
      return true;
    }));
    await(ran);
  }
  queue.stop();
}
BENCHMARK(BM_ActionQueuePushToRun)->UseRealTime();

void BM_ActionQueueFloor_MutexConditionQueue(benchmark::State& state) {
  plain_queue queue;
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran = false;
    queue.push([&ran] { ran.store(true, std::memory_order_release); });
    await(ran);
  }
}
BENCHMARK(BM_ActionQueueFloor_MutexConditionQueue)->UseRealTime();

// One machine and one service process for the whole run.
using Service = kq_bench::ServicePeer;

Service& service() {
  static Service s(kq::testing::json(R"({
          "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_opm_server_peer.exe",
                        "target": "bench_opm_server_peer", "wow64": true},
                       {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_opm_server.exe",
                        "target": "bench_opm_server"}],
          "libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
                         "names": ["tykloader", "tykjournal", "tykbasics", "tykconfstore", "tykserdes", "tykrouter",
                                   "tykrouterrpc", "tyktaskrun", "tykthreadstats", "tykreport"]}]})"), "bench_opm_server_peer");
  return s;
}

const rpc::endpoint_descr kServiceEndpoint{L"KilnquestSvcEndpoint", 0, {}};

// One request to the service's endpoint; its reply's "messages_list" must hold two.
void round_trip(benchmark::State& state, const char* name, const Json::Value& params) {
  Service& s = service();
  if (!s.ready) return state.SkipWithError("the service did not start");
  er::data_holder input = tyk::serialization::make_json_data_holder(params);
  auto endpoint = s.module->GetDefaultEndpoint();
  for (auto _ : state) {
    er::mutable_data_holder out, err;
    if (!endpoint->SendRequest(kServiceEndpoint, 0, name, input, out, err, {}))
      return state.SkipWithError("the request was not taken");
    Json::Value buffer;
    const Json::Value* result = er::data_as_json(out, buffer, {});
    if (!result || (*result)["messages_list"].size() != 2) return state.SkipWithError("an unexpected reply");
  }
}

void BM_PullRoundTrip(benchmark::State& state) {
  Json::Value params;
  params["placement"] = "P";
  round_trip(state, "zentu_kq.opm.pull_active_massages", params);
}
BENCHMARK(BM_PullRoundTrip)->UseRealTime();

void BM_PullFloor_BareRequestSameReply(benchmark::State& state) { round_trip(state, "bench.same_size", Json::Value()); }
BENCHMARK(BM_PullFloor_BareRequestSameReply)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
