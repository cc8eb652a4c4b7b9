// A machine on which this test program is a program of the product beside the maker's log
// library, writing the process log to a file the tests read, every level admitted.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "log/log.h"

namespace nevo_test {

class JournalTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;
  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  // The process logger (the log library's).
  std::shared_ptr<tyk::log::ILogger> process_logger() const;
};

}  // namespace nevo_test
