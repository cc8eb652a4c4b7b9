// A machine whose system folder holds the task core and the libraries it uses, with the
// log written to a file each test reads; and small helpers for waiting on threads.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"

namespace tasklib_test {

constexpr DWORD kPatience = 20000;  // ms: a positive wait that never runs out in a passing test
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\tasks\\tasks.log";

class TasksTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    tyk::log::set_log_file(kLogFile);
  }
  // "<level> <tag>: <text>" of each line of the log.
  std::vector<std::string> logged() const { return kq::testing::log_texts(host(kLogFile)); }
};

using kq::testing::Event;

}  // namespace tasklib_test

#include "tyk/tasklib/tasks_core.h"

namespace tasklib_test {

// A processor policy of at most `threads` workers that never end.
class limited_policy final
    : public tyk::sdk::implements<limited_policy, tyk::tasklib::task_processor_thread_policy_ifc> {
 public:
  using universal_timeout = tyk::threading::universal_timeout;
  explicit limited_policy(uint32_t threads) : threads_(threads) {}
  uint32_t max_threads() override { return threads_; }
  void on_thread_started(uint32_t) override {}
  uint32_t min_threads() override { return threads_; }
  universal_timeout idle_timeout() override { return universal_timeout::never(); }
  universal_timeout stop_timeout(bool, universal_timeout proposed) override { return proposed; }
  void on_task_done(uint32_t, uint32_t) override {}
  bool may_end_idle_thread(bool, uint32_t) override { return false; }
  bool may_start_thread(uint32_t running) override { return running < threads_; }
  int thread_priority() override { return 0; }
  uint32_t stack_size() override { return 0; }
  int priority_after_task() override { return 0; }
  universal_timeout queued_task_timeout() override { return universal_timeout::never(); }
  bool on_task_not_processed() override { return true; }
  universal_timeout busy_timeout() override { return universal_timeout::never(); }
  bool on_all_threads_busy() override { return true; }

 private:
  uint32_t threads_;
};

}  // namespace tasklib_test
