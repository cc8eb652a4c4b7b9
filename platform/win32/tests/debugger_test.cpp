// IsDebuggerPresent answers whether the process has a tracer; OutputDebugStringW writes
// to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <string>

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

// What OutputDebugStringW writes to standard error in a forked child, which must then exit
// with 0.
std::string debug_output(const std::wstring& text, int* status) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    ::dup2(out[1], 2);
    OutputDebugStringW(text.c_str());
    _exit(0);
  }
  ::close(out[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) written.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  ::close(out[0]);
  waitpid(pid, status, 0);
  return written;
}

// One line, "[debug] " and the text, however long: a piece at a time from a buffer of 512
// bytes on the stack. Lengths around the buffer's with the prefix, and far past it.
TEST(DebugOutput, TheWholeTextGoesOutAsOneLineWhateverItsLength) {
  for (const size_t length : {0, 1, 503, 504, 505, 1016, 1017, 100000}) {
    SCOPED_TRACE(length);
    std::wstring text(length, L' ');
    std::string expected = "[debug] ";
    for (size_t i = 0; i < length; ++i) expected += static_cast<char>(text[i] = static_cast<wchar_t>(L'a' + i % 26));
    expected += '\n';
    int status = -1;
    const std::string written = debug_output(text, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
  }
}

}  // namespace
