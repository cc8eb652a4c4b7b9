// A test machine does not outlive its test: a process of the machine still running when
// it goes is ended, and its folder is removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/testing/machine_test.h"

extern char** environ;

namespace {

TEST(TempMachine, AProcessThatOutlivesItsMachineIsEndedAndTheFolderRemoved) {
  auto machine = std::make_unique<kq::testing::TempMachine>();
  const std::string root = machine->root();
  // A process of the machine that waits for ever on an event of its own, in the
  // machine's table as the processes the machine starts are.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Global\\kq-outliver-ready");
  ASSERT_NE(ready, nullptr);
  std::string exe = kq::machine::bin_dir() + "/kq_sync_helper";
  std::vector<std::string> args{exe, "create-event", "Global\\kq-outliver", "Global\\kq-outliver-ready"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const bool started = WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
  CloseHandle(ready);
  EXPECT_TRUE(started);
  kq::machine::ProcessInfo row;
  row.pid = pid;
  row.start = kq::machine::process_start_time(pid);
  row.image = L"C:\\Windows\\System32\\kq_sync_helper.exe";
  row.command_line = L"kq_sync_helper create-event";
  kq::machine::insert_process(kq::machine::db(), row);

  machine.reset();
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, pid) << "the machine's process still runs";
  if (ended == pid) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
