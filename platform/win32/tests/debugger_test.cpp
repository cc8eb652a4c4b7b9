// IsDebuggerPresent answers whether the process has a tracer.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

namespace {

// The answer of a forked child, traced by this process or not.
int child_answer(bool traced) {
  pid_t pid = fork();
  if (pid == 0) {
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(IsDebuggerPresent() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Debugger, PresentOnlyWhileTheProcessIsTraced) {
  EXPECT_FALSE(IsDebuggerPresent());
  EXPECT_EQ(child_answer(false), 0);
  int traced = child_answer(true);
  if (traced == 3) GTEST_SKIP() << "this host forbids tracing";
  EXPECT_EQ(traced, 1);
}

}  // namespace
