// The console: std handles over the Linux streams, control events from signals.
#include <signal.h>

#include "proc_fixture.h"

namespace kq::testing {
namespace {

using ConsoleTest = ProcessMachineTest;

TEST_F(ConsoleTest, StdHandlesReachTheLinuxStreams) {
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
  EXPECT_EQ(GetStdHandle(42), INVALID_HANDLE_VALUE);
  // A child's WriteConsoleW and WriteFile land in the pipe given as its stdout, as UTF-8.
  Child c = start(child(L"wconsole h\u00e9llo"));
  EXPECT_EQ(read_all(c.out), "h\xc3\xa9llo");
  EXPECT_EQ(finish(c), 0u);
  close(c);

  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, w));
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), w);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(r);
  CloseHandle(w);
}

TEST_F(ConsoleTest, SignalsArriveAsControlEvents) {
  Options o;
  o.stdin_pipe = true;
  Child c = start(child(L"ctrl"), o);
  ASSERT_EQ(read_line(c.out), "ready");
  // Handled: the process goes on.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, c.pid));
  EXPECT_EQ(read_line(c.out), "ctrl 0");
  EXPECT_EQ(WaitForSingleObject(c.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A close ends it once its handlers ran.
  ASSERT_EQ(kill(static_cast<pid_t>(c.pid), SIGTERM), 0);
  EXPECT_EQ(read_line(c.out), "ctrl 2");
  EXPECT_EQ(finish(c), STATUS_CONTROL_C_EXIT);
  close(c);

  // Nobody handles it: the default action ends the process.
  c = start(child(L"ctrl-pass"), o);
  ASSERT_EQ(read_line(c.out), "ready");
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, c.pid));
  EXPECT_EQ(read_line(c.out), "ctrl 0");
  EXPECT_EQ(finish(c), STATUS_CONTROL_C_EXIT);
  close(c);
}

TEST(Console, AttachmentIsBookkeeping) {
  // A process started from a shell has a console.
  EXPECT_FALSE(AllocConsole());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FreeConsole());
  EXPECT_EQ(GetConsoleWindow(), nullptr);
  EXPECT_TRUE(AttachConsole(ATTACH_PARENT_PROCESS));
  EXPECT_NE(GetConsoleWindow(), nullptr);
}

}  // namespace
}  // namespace kq::testing
