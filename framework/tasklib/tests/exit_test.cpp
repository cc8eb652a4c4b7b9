// What the task library does at the program's end and with a machine read once per
// process: each case runs the probe program on a fresh machine.
#include <gtest/gtest.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

// Each case builds a fresh machine whose image holds the probe program and the task libraries in
// one folder, runs the probe in one mode and compares its whole output.
class TasksProbeTest : public kq::testing::MachineTest {
 protected:
  // Text added inside the image's JSON object just before its closing brace, so a non-empty value
  // must begin with a comma.
  virtual std::string extra_overrides() const { return ""; }
  Json::Value image_overrides() const override {
    // Each doubled backslash pair survives the C++ literal as an escaped backslash in the JSON,
    // which reads it as one path separator.
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return kq::testing::json(
        R"({"programs": [{"path": ")" + folder + R"(\\fw_tasks_probe.exe", "target": "fw_tasks_probe"}],
            "libraries": [{"folder": ")" + folder +
        R"(", "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats", "tykosinit"]}])" +
        extra_overrides() + "}");
  }
  std::string probe(const std::string& mode) {
    std::string output;
    // A non-zero exit fails the case and shows the output: the probe returns 2 for an unknown mode
    // and 1 when clock mode finds no record.
    EXPECT_EQ(run_tool("fw_tasks_probe " + mode, &output), 0) << output;
    return output;
  }
};

// The lines follow the probe's order after its at-exit actions: the late task's run throws, the
// repetition ends cancelled and stops ticking, the pending schedule ends without running, and
// making a task or getting the processor is refused.
TEST_F(TasksProbeTest, ProgramEndCancelsTheLibrarysTasksBeforeTheModulesGo) {
  EXPECT_EQ(probe("exit"),
            "late run: Task preformance logger storage module alredy destroyed ran 1 done 1\n"
            "repetition done 1 cancelled 1 periods stopped 1\n"
            "pending done 1 ran 0\n"
            "task refused: Tasks module alredy destroyed\n"
            "processor refused: Tasks module alredy destroyed\n");
}

TEST_F(TasksProbeTest, RunsAreMeasuredWithTheMachinesProcessorClock) {
  EXPECT_EQ(probe("clock"), "runs 1 processor seconds measured elapsed measured\n");
}

class WithoutProcessorClockTest : public TasksProbeTest {
 protected:
  std::string extra_overrides() const override {
    // A non-numeric value under the first processor's key: runs are still counted and their
    // elapsed time measured, but processor seconds come out NaN.
    return R"(, "registry": {"HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0": {"~MHz": "fast"}})";
  }
};

TEST_F(WithoutProcessorClockTest, RunsAreStillLoggedWithoutProcessorSeconds) {
  EXPECT_EQ(probe("clock"), "runs 1 processor seconds NaN elapsed measured\n");
}

}  // namespace
