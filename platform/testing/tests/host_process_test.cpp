// HostProcess's wait for what a launcher served: a program the launcher started lives on
// after it, shares its output, and is only gone once that output is closed and it has
// ended (a zombie nobody reaps yet counts).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "kq/machine/processes.h"
#include "kq/testing/host_process.h"

namespace {

using kq::testing::HostProcess;

// A shell that starts a program which outlives a SIGTERM of the shell by `seconds`
// (printing its pid first, "late" last), and waits for it.
HostProcess launcher(const std::string& seconds) {
  const std::string served = "trap '' TERM; echo \\$\\$; sleep " + seconds + "; echo late";
  return HostProcess("/bin/sh", {"-c", "/bin/sh -c \"" + served + "\" & wait"},
                     HostProcess::Origin::outside_the_machine);
}

TEST(HostProcessGone, TheWaitEndsOnlyOnceWhatTheLauncherStartedHasEnded) {
  HostProcess shell = launcher("1");
  std::string line;
  ASSERT_TRUE(shell.read_line(&line));
  const pid_t served = std::stoi(line);
  ASSERT_GT(kq::machine::process_start_time(served), 0);
  ASSERT_TRUE(shell.kill_and_wait_gone(SIGTERM));
  EXPECT_LT(kq::machine::process_start_time(served), 0) << "ended (its parent gone, it may stay a zombie a while)";
  ASSERT_TRUE(shell.read_line(&line, 0)) << "what it printed before its end is kept";
  EXPECT_EQ(line, "late");
  EXPECT_FALSE(shell.read_line(&line, 0)) << "and nothing after";
  EXPECT_EQ(shell.wait(), 128 + SIGTERM);
}

// A process of the tree that outlives the bound fails the wait, whether it shares the
// launcher's output or not, one generation down or two.
TEST(HostProcessGone, AProgramThatOutlivesTheBoundFailsTheWait) {
  const struct {
    const char* outlives;
    std::string script;  // prints the pid of the process that outlives the launcher
    int bound_ms;        // twice what the rest of the tree takes to end, and more
  } cases[] = {
      {"the served program, sharing the output",
       "/bin/sh -c \"trap '' TERM; echo \\$\\$; exec sleep 30\" & wait", 300},
      // The launcher ends its child, which had started a grandchild with an output of its own.
      {"a grandchild with its own output",
       "/bin/sh -c 'sleep 30 </dev/null >/dev/null 2>&1 & echo $!; wait' & c=$!; trap 'kill $c; exit' TERM; wait",
       5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outlives);
    HostProcess shell("/bin/sh", {"-c", c.script}, HostProcess::Origin::outside_the_machine);
    std::string line;
    ASSERT_TRUE(shell.read_line(&line));
    const pid_t outliving = std::stoi(line);
    const int64_t start = kq::machine::process_start_time(outliving);
    ASSERT_GT(start, 0);
    EXPECT_FALSE(shell.kill_and_wait_gone(SIGTERM, c.bound_ms));
    EXPECT_TRUE(kq::machine::process_running(outliving, start));
    ::kill(outliving, SIGKILL);  // the last of the tree
  }
}

}  // namespace
