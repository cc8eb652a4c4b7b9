// A machine whose system folder holds the task core and the libraries it uses, with the
// log written to a file each test reads; and small helpers for waiting on threads.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/limited_policy.h"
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
using kq::testing::limited_policy;

}  // namespace tasklib_test
