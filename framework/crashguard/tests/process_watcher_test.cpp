// The process watcher: its thread on the test clock, and its checks one by one.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "crash_guard_fixture.h"
#include "crashguard/process_monitor.h"
#include "crashguard/process_watcher.h"
#include "exceptions/exceptions.h"
#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/log_file.h"
#include "log/log.h"
#include "utils/privilege_token.h"
#include "utils/registry.h"

namespace {

using namespace crashguard_test;
using kq::testing::eventually;

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\WatcherLog\\watcher.log";
constexpr wchar_t kOptions[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\framework_crashguard_tests.exe";

uint64_t now() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

class ProcessWatcherTest : public CrashGuard {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [
      {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_crashguard_tests.exe",
       "target": "framework_crashguard_tests"}]})");
  }

  void SetUp() override {
    CrashGuard::SetUp();
    ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
    tyk::log::set_log_file(kLogFile);
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    ASSERT_TRUE(logger);
    logger->set_level(0);
    // The machine is half busy: the watcher judges hangs.
    kq::machine::set_meta(kq::machine::db(), "figures.system_busy", "50");
  }

  size_t logged(const std::string& text) const {
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    logger->flush();
    const auto lines = kq::testing::log_texts(host(kLogFile));
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  static void fix_own_figures(const kq::machine::ProcessFigures& figures) {
    const auto pid = static_cast<int64_t>(GetCurrentProcessId());
    kq::machine::fix_process_figures(kq::machine::db(), pid, kq::machine::process_start_time(pid), figures);
  }

};

TEST_F(ProcessWatcherTest, ALeakIsReportedAtTheEleventhCheckAndSwitchesStackTracesOnForTwoDays) {
  // 1.6 GiB committed in a 100 MiB working set, and 330 threads on 4 processors.
  kq::machine::ProcessFigures figures;
  figures.pagefile_usage = 1638ull << 20;
  figures.working_set = 100ull << 20;
  figures.thread_count = 330;
  fix_own_figures(figures);
  CrashGuardModule guard;
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kWatchResources, 3), tyk::crashguard::kInstalledInternal);
  make_process_guard(guard);
  const std::string line = "Thread count is 330, expected maximum is 320 !";
  // The clock moves a second at a time until the next check shows: a check logs before
  // its thread waits again, and a step taken in between is lost to that wait. A second
  // is far below the period, so no step reaches the check after.
  const auto step_until = [](auto done) {
    return eventually([&] {
      if (done()) return true;
      kq_clock_advance(1000);
      return false;
    });
  };
  ASSERT_TRUE(eventually([&] { return logged(line) == 1; }));
  for (size_t check = 2; check <= 10; ++check) {
    ASSERT_TRUE(step_until([&] { return logged(line) >= check; })) << check;
    ASSERT_EQ(logged(line), check);
  }
  EXPECT_TRUE(dumps().empty());
  const uint64_t before = now();
  // The memory and the thread reports, each a full-memory dump through the manual dumps.
  ASSERT_TRUE(step_until([&] { return dumps().size() >= 2; }));
  EXPECT_EQ(dumps().size(), 2u);
  for (const auto& dump : dumps()) {
    EXPECT_TRUE(ends_with(dump.name, "i-manual.mdmp")) << dump.name;
    EXPECT_EQ(dump.exception, "0xE06D7777");
    EXPECT_EQ(dump.comment, "Dumped by CrashHandler\\r\\nCause: Manual dump - Cause: Process watcher");
    EXPECT_EQ(dump.type & 0x2, 0x2ul);
  }
  EXPECT_EQ(logged(line), 10u);
  DWORD flags = 0, size = 0;
  uint64_t switched_on = 0;
  EXPECT_TRUE(tyk::registry::get_dword(HKEY_LOCAL_MACHINE, kOptions, L"GlobalFlag", &flags, KEY_WOW64_32KEY));
  EXPECT_EQ(flags, 0x1000u);
  EXPECT_TRUE(tyk::registry::get_dword(HKEY_LOCAL_MACHINE, kOptions, L"StackTraceDatabaseSizeInMB", &size,
                                       KEY_WOW64_32KEY));
  EXPECT_EQ(size, 24u);
  EXPECT_TRUE(tyk::registry::get_qword(HKEY_LOCAL_MACHINE, kOptions, L"CrashGuardUms", &switched_on, KEY_WOW64_32KEY));
  EXPECT_GE(switched_on, before);
  EXPECT_LE(switched_on, now());
  EXPECT_TRUE(guard.Uninstall());

  // A watcher that starts more than two days later switches the database off again.
  fix_own_figures({});
  kq_clock_advance(48 * 3600 * 1000ull + 60000);
  CrashGuardModule later;
  ASSERT_EQ(later.Install(kFolder, tyk::crashguard::kWatchResources, 3), tyk::crashguard::kInstalledInternal);
  // The flag goes first, the database's size after it.
  EXPECT_TRUE(eventually([&] {
    DWORD value = 0;
    return tyk::registry::get_dword(HKEY_LOCAL_MACHINE, kOptions, L"GlobalFlag", &value, KEY_WOW64_32KEY) &&
           value == 0 &&
           !tyk::registry::exists(HKEY_LOCAL_MACHINE, kOptions, L"StackTraceDatabaseSizeInMB", KEY_WOW64_32KEY);
  }));
  EXPECT_TRUE(tyk::registry::get_qword(HKEY_LOCAL_MACHINE, kOptions, L"CrashGuardUms", &switched_on, KEY_WOW64_32KEY));
  EXPECT_TRUE(later.Uninstall());
}

// A field of a thread of this process in /proc: its status line's value, or the words of
// the system call it waits in.
std::string task_file(DWORD tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The thread sleeps in a wait with a time-out (a futex wait given a deadline).
bool in_timed_wait(DWORD tid) {
  std::istringstream words(task_file(tid, "syscall"));
  std::string call, address, operation, value, deadline;
  return words >> call >> address >> operation >> value >> deadline && call == "202" && deadline != "0x0";
}

long voluntary_switches(DWORD tid) {
  const std::string status = task_file(tid, "status");
  const size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 24, nullptr, 10);
}

// The watcher checks every 30 seconds: after a check, 29 seconds of the test clock give no
// new check and one second more gives one.
TEST_F(ProcessWatcherTest, ChecksComeThirtySecondsApart) {
  kq::machine::ProcessFigures figures;
  figures.thread_count = 330;  // every check logs the thread count
  fix_own_figures(figures);
  CrashGuardModule guard;
  guard.SetDumpFolder(kFolder);
  make_process_guard(guard);
  tyk::crashguard::ProcessWatcher watcher(&guard);
  watcher.Start(tyk::crashguard::kWatchResources);
  const std::string line = "Thread count is 330, expected maximum is 320 !";
  DWORD tid = 0;
  ASSERT_TRUE(eventually([&] { return (tid = watcher.thread_id()) != 0 && tid != ~DWORD{0}; }));
  // The first check is made, and the watcher waits for the next one.
  ASSERT_TRUE(eventually([&] { return logged(line) == 1 && in_timed_wait(tid); }));
  const long switches = voluntary_switches(tid);
  kq_clock_advance(29000);
  // It woke for the clock's move and went back to its wait without checking.
  ASSERT_TRUE(eventually([&] { return voluntary_switches(tid) > switches && in_timed_wait(tid); }));
  EXPECT_EQ(logged(line), 1u);
  kq_clock_advance(1000);
  EXPECT_TRUE(eventually([&] { return logged(line) == 2; }));
  watcher.Stop();
}

// The checks one at a time, on the test clock.
class WatcherChecks : public ProcessWatcherTest {
 protected:
  void SetUp() override {
    ProcessWatcherTest::SetUp();
    guard_.SetDumpFolder(kFolder);
    guard_.SetFullDumpFraction(0);
    make_process_guard(guard_);
    // Kernel dumps after a hang need the debug privilege on the checking thread.
    tyk::systools::open_thread_token_for_privileges(token_);
    tyk::systools::adjust_privilege(token_, true, SE_DEBUG_NAME);
  }
  void TearDown() override {
    tyk::systools::restore_privileges(token_);
    ProcessWatcherTest::TearDown();
  }

  // The next check, 30 seconds on.
  uint32_t check(tyk::crashguard::ProcessMonitor& monitor) {
    kq_clock_advance(30000);
    reported_ |= monitor.CheckResources(reported_);
    return reported_;
  }

  CrashGuardModule guard_;
  std::shared_ptr<tyk::crashguard::detail::ProcessWatcherController> controller_ =
      std::make_shared<tyk::crashguard::detail::ProcessWatcherController>(&guard_);
  tyk::systools::privilege_token token_;
  uint32_t reported_ = 0;
};

TEST_F(WatcherChecks, EachLeakIsReportedOnce) {
  kq::machine::ProcessFigures figures;
  figures.pagefile_usage = 0x60000000;  // the least that counts
  figures.working_set = 0x8000000 - 1;  // the most that counts
  fix_own_figures(figures);
  tyk::crashguard::ProcessMonitor monitor(&guard_, controller_);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(check(monitor), 0u) << i;
  EXPECT_EQ(check(monitor), tyk::crashguard::kReportedMemory);
  for (int i = 12; i <= 20; ++i) check(monitor);
  ASSERT_EQ(dumps().size(), 1u);
  // The report dump has full memory whatever the fraction, which is back afterwards.
  EXPECT_EQ(dumps()[0].type & 0x2, 0x2ul);
  EXPECT_EQ(guard_.SetFullDumpFraction(0), 0);
}

TEST_F(WatcherChecks, AMarkedThreadWithoutProgressHangsAfterFourChecks) {
  const struct {
    const char* busy;       // percent of the system's time
    int suspend_before;     // the machine sleeps before this check (0: never)
    int reported_at;        // the check that reports (0: none within 10)
  } cases[] = {
      {"50", 0, 5}, {"90", 0, 5}, {"91", 0, 0},
      // 30 s after the wake the hang waits; a minute and a millisecond after, not.
      {"50", 5, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.busy) + " " + std::to_string(c.suspend_before));
    kq::machine::set_meta(kq::machine::db(), "figures.system_busy", c.busy);
    kq::testing::Event release;
    std::atomic<DWORD> blocked{0};
    std::thread waiting([&] {
      blocked = GetCurrentThreadId();
      WaitForSingleObject(release.handle(), INFINITE);
    });
    ASSERT_TRUE(eventually([&] { return blocked != 0; }));
    EXPECT_EQ(controller_->mark(true, blocked), 1u);
    reported_ = 0;
    tyk::crashguard::ProcessMonitor monitor(&guard_, controller_);
    const size_t before = dumps().size();
    int reported_at = 0;
    for (int i = 1; i <= 10 && !reported_at; ++i) {
      // The millisecond past the wake does not depend on how much real time the checks take.
      if (i == c.suspend_before) {
        kq_clock_suspend(600000);
        kq_clock_advance(1);
      }
      if (check(monitor) & tyk::crashguard::kReportedHang) reported_at = i;
    }
    EXPECT_EQ(reported_at, c.reported_at);
    EXPECT_EQ(dumps().size(), before + (c.reported_at ? 1 : 0));
    EXPECT_EQ(controller_->mark(false, blocked), 0u);
    release.set();
    waiting.join();
  }
  // Each hang report also wrote a kernel dump.
  size_t kernel = 0;
  for (const auto& entry : fs::directory_iterator(host(kFolder)))
    kernel += ends_with(entry.path().filename().string(), "x-kernel-manual.dmp");
  EXPECT_EQ(kernel, 1u);
}

TEST_F(WatcherChecks, MarksNestAndTheWatcherRunsOnce) {
  EXPECT_EQ(controller_->mark(true, 0), 1u);
  EXPECT_EQ(controller_->mark(true, 0), 2u);
  EXPECT_EQ(controller_->mark(false, 0), 1u);
  EXPECT_EQ(controller_->mark(false, 0), 0u);
  EXPECT_EQ(controller_->mark(false, 0), 0u);
  EXPECT_TRUE(controller_->marks.empty());

  // The module marks through its running watcher; another module through that one.
  EXPECT_EQ(guard_.WatchThread(true, 0), 0u);
  CrashGuardModule first;
  ASSERT_EQ(first.Install(kFolder, tyk::crashguard::kWatchResources, 3), tyk::crashguard::kInstalledInternal);
  EXPECT_EQ(first.WatchThread(true, 0), 1u);
  CrashGuardModule second;
  EXPECT_EQ(second.Install(kFolder, tyk::crashguard::kWatchResources, 3), tyk::crashguard::kAlreadyInstalled);
  EXPECT_EQ(second.WatchThread(true, 0), 2u);
  EXPECT_EQ(first.WatchThread(false, 0), 1u);

  tyk::crashguard::ProcessWatcher watcher(&guard_);
  watcher.Start(tyk::crashguard::kWatchResources);
  try {
    watcher.Start(tyk::crashguard::kWatchResources);
    ADD_FAILURE() << "started twice";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 4317u);
    EXPECT_NE(std::string(e.what()).find("Already running"), std::string::npos) << e.what();
  }
  watcher.Stop();
  EXPECT_FALSE(watcher.running());
  EXPECT_TRUE(first.Uninstall());
}

}  // namespace
