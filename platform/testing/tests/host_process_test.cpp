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

TEST(HostProcessGone, AProgramThatOutlivesTheBoundFailsTheWait) {
  HostProcess shell = launcher("30");
  std::string line;
  ASSERT_TRUE(shell.read_line(&line));
  const pid_t served = std::stoi(line);
  EXPECT_FALSE(shell.kill_and_wait_gone(SIGTERM, 300));
  EXPECT_GT(kq::machine::process_start_time(served), 0);
  ::kill(served, SIGKILL);
}

}  // namespace
