// A machine whose system folder holds the task core and the libraries it uses, with the
// log written to a file each test reads; and small helpers for waiting on threads.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/hold.h"
#include "kq/testing/limited_policy.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "tasklib/timeout.h"

namespace tasklib_test {

constexpr DWORD kPatience = 20000;  // ms: a positive wait that never runs out in a passing test
// ms: a wait for what the call before it has already done in a passing test (a task
// cancelled on this thread), so that its fault fails the test at once instead of hanging
// it in a later get().
constexpr DWORD kAtOnce = 1000;

// The task ended within the wait; a test asks this before get(), which waits for ever.
template <class Task>
bool ended(const Task& t, DWORD ms = kPatience) {
  return t->wait(tyk::threading::universal_timeout::milliseconds(ms));
}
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
using kq::testing::Hold;
using kq::testing::limited_policy;

}  // namespace tasklib_test
