// Engine threads run their body through the wrapper: failed runs are logged and run again,
// four runs in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/exceptions.h"
#include "host_logger.h"
#include "journal_fixture.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/thread_procedure_wrapper.h"

namespace nevo_test {
namespace {

bxlog::message_ids g_component;

// A body that fails its first `failures` runs with the given kind of exception.
class Worker {
 public:
  enum class Kind { framework, standard, other };
  Worker(int failures, Kind kind) : failures_(failures), kind_(kind) {}

  void run() {
    if (++runs_ > failures_) return;
    switch (kind_) {
      case Kind::framework:
        throw tyk::exceptions::error(5, "watch failed");
      case Kind::standard:
        throw std::runtime_error("bad state");
      case Kind::other:
        throw 7;
    }
  }
  void watch(std::wstring application, int stop) {
    seen_ = application + L":" + std::to_wstring(stop);
    run();
  }
  int runs() const { return runs_; }
  const std::wstring& seen() const { return seen_; }

 private:
  int failures_;
  Kind kind_;
  int runs_ = 0;
  std::wstring seen_;
};

const char kName[] = "class std::_Mem_fn<void (nevo_test::(anonymous namespace)::Worker::*)()>";

std::string again() { return std::string("2 : thread_procedure_wrapper.exception trying to start the thread again [fn_name:") + kName + "]"; }
std::string terminating() {
  return std::string("7 : thread_procedure_wrapper.exception for MAX limit time, terminating thread [fn_name:") + kName + "]";
}
std::string standard() { return std::string("7 : thread_procedure_wrapper.exception STL [fn_name:") + kName + ", e:'bad state']"; }

class ThreadWrapperTest : public JournalTest {
 protected:
  // Runs the worker's body on a thread of its own through the wrapper, with a channel
  // object around `host` (none when null), and waits for the thread to end.
  void run_on_thread(Worker& worker, HostLogger* host = nullptr) {
    const bxlog::logger_holder channel =
        bxlog::channel::create(host ? host->holder() : bxlog::logger_holder(), g_component);
    std::thread t([&] { tyk::nevo::thread_procedure_wrapper(&Worker::run, &worker, channel, nullptr); });
    t.join();
  }
};

TEST_F(ThreadWrapperTest, FailedRunsAreLoggedAndRunAgain) {
  using Kind = Worker::Kind;
  const struct {
    const char* name;
    int failures;
    Kind kind;
    int runs;
    std::vector<std::string> lines;
  } cases[] = {
      {"returns at once", 0, Kind::framework, 1, {}},
      {"fails three times, then returns", 3, Kind::framework, 4,
       {"7 : watch failed", again(), "7 : watch failed", again(), "7 : watch failed", again()}},
      {"always a framework error", 100, Kind::framework, 4,
       {"7 : watch failed", again(), "7 : watch failed", again(), "7 : watch failed", again(), "7 : watch failed",
        terminating()}},
      {"always a standard exception", 100, Kind::standard, 4, {standard(), standard(), standard(), standard()}},
      {"always something else", 100, Kind::other, 4,
       std::vector<std::string>(4, std::string("7 : thread_procedure_wrapper.exception generic [fn_name:") + kName + "]")},
  };
  for (const auto& c : cases) {
    const size_t before = logged().size();
    Worker worker(c.failures, c.kind);
    run_on_thread(worker);
    EXPECT_EQ(worker.runs(), c.runs) << c.name;
    const std::vector<std::string> all = logged();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.lines) << c.name;
  }
}

TEST_F(ThreadWrapperTest, WithAHostLoggerOnlyRecordsAreWritten) {
  HostLogger host(1u << 16, 6);  // variant 1, every level
  Worker worker(100, Worker::Kind::framework);
  const size_t before = logged().size();
  run_on_thread(worker, &host);
  EXPECT_EQ(worker.runs(), 4);
  EXPECT_EQ(logged().size(), before);
  std::vector<int> levels;
  for (const Received& r : host.received()) {
    levels.push_back(r.level);
    EXPECT_EQ(r.flags, bxlog::record_flag_channel);
    EXPECT_EQ(r.slots[r.first_argument_slot + 1], kName);
  }
  EXPECT_EQ(levels, (std::vector<int>{5, 5, 5, 2}));  // the error text has no record
}

TEST_F(ThreadWrapperTest, PassesTheBodysArguments) {
  Worker worker(1, Worker::Kind::standard);
  std::thread t([&] {
    tyk::nevo::thread_procedure_wrapper(&Worker::watch, &worker, bxlog::logger_holder(), nullptr, L"app", 3);
  });
  t.join();
  EXPECT_EQ(worker.runs(), 2);
  EXPECT_EQ(worker.seen(), L"app:3");
}

}  // namespace
}  // namespace nevo_test
