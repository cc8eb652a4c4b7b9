/*
 * Sets up a machine running this test program beside two libraries, points the process log at one
 * file, and lets tests read that file's lines back.
 */
#include "journal_fixture.h"

#include "kq/testing/log_file.h"
#include "log/tests/process_logger.h"

namespace nevo_test {

namespace {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\nevo\\test.log";

}  // namespace

Json::Value JournalTest::image_overrides() const {
  return kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_nevo_tests.exe",
                  "target": "framework_nevo_tests"}],
    "libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest", "names": ["tykloader", "tykjournal"]}]
  })");
}

void JournalTest::SetUp() {
  MachineTest::SetUp();
  // Every level is admitted, so each line a test produces reaches the file.
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
}

std::vector<std::string> JournalTest::logged() const {
  // Flushes first, so lines still buffered in the process logger are in the file when it is read.
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

std::shared_ptr<tyk::log::ILogger> JournalTest::process_logger() const { return tyk::log::testing::process_logger(); }

}  // namespace nevo_test
