// scripts/run.sh as a user runs it: the foreground job of a terminal (a pseudo-terminal
// the test makes), stopped by Ctrl+C typed into the terminal, so the signal comes from the
// terminal's line discipline to its foreground process group as a user's does. It runs
// what the build folder holds (--no-build) on the test's machine; the host's battery and
// network are stand-ins the test makes (a power-supply folder, a network namespace).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/network.h"
#include "kq/machine/power.h"
#include "kq/machine/processes.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/network_namespace.h"
#include "kq/testing/power_supply_tree.h"
#include "kq/testing/terminal.h"
#include "service_log.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq::testing::Terminal;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr int kPatience = 60000;  // ms: never reached in a passing test
constexpr char kUnderTheManager[] = "KilnquestSvc runs on this computer's own sources until Ctrl+C";
constexpr char kStarting[] = "Starting KilnquestSvc through the service control manager";
constexpr char kInTheConsole[] = "KilnquestSvc runs in the console until Ctrl+C";

// How the script is told to end.
enum class End { ctrl_c, ctrl_c_during_the_start, hang_up, sigterm };

const char* name_of(End end) {
  switch (end) {
    case End::ctrl_c: return "CtrlC";
    case End::ctrl_c_during_the_start: return "CtrlCDuringTheStart";
    case End::hang_up: return "HangUp";
    case End::sigterm: return "SigTerm";
  }
  return "?";
}
void PrintTo(End end, std::ostream* os) { *os << name_of(end); }

class RunScriptTest : public kq::testing::MachineTest {
 protected:
  void TearDown() override {
    kq::testing::end_running_services();
    MachineTest::TearDown();
  }

  // run.sh with the arguments, on the test's machine (KILNQUEST_MACHINE) and build.
  static std::unique_ptr<Terminal> run_script(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-build");
    return std::make_unique<Terminal>(std::string(KQ_SOURCE_DIR) + "/scripts/run.sh", args,
                                      std::vector<std::string>{std::string("KQ_BUILD_DIR=") + KQ_BUILD_DIR});
  }

  bool initialized() const {
    std::string output;
    return run_tool("kqctl --session 1 call app.utils.IsServiceInitialized", &output) == 0 &&
           output.find("\"result\":true") != std::string::npos;
  }

  std::vector<kq_service_testing::LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }

  ::testing::AssertionResult in_order(const std::vector<std::string>& texts) const {
    const auto lines = log();
    auto at = lines.begin();
    for (const auto& text : texts) {
      at = std::find_if(at, lines.end(), [&](const kq_service_testing::LogLine& l) { return l.ends_with(text); });
      if (at == lines.end()) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n"
                                                                  << kq_service_testing::file_text(host(kLog));
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  // The process's end as the machine recorded it, once the Linux process is gone.
  static void expect_ended_with_zero(const machine::ProcessInfo& p) {
    EXPECT_TRUE(eventually([&] { return !machine::process_running(p.pid, p.start); },
                           std::chrono::milliseconds(kPatience)));
    const auto after = machine::find_process(machine::db(), p.pid, p.start);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->ended);
    EXPECT_EQ(after->exit_code, std::optional<uint32_t>(0));
  }

  // Under the machine's service control manager: the service runs in a session of its own,
  // and Ctrl+C (a hang-up, a SIGTERM) has the script stop it through the manager, wait for
  // its end and put the host's sources back.
  void the_end_stops_the_service_through_the_manager(const std::vector<std::string>& args, End end) {
    auto terminal = run_script(args);
    if (end == End::ctrl_c_during_the_start) {
      ASSERT_TRUE(terminal->wait_for(kStarting, kPatience)) << terminal->output();
    } else {
      ASSERT_TRUE(terminal->wait_for(kUnderTheManager, kPatience)) << terminal->output();
      ASSERT_TRUE(eventually([&] { return initialized(); }, std::chrono::milliseconds(kPatience)))
          << terminal->output();
      const auto service = machine::query_service(L"KilnquestSvc");
      ASSERT_TRUE(service.has_value());
      EXPECT_NE(getsid(static_cast<pid_t>(service->pid)), terminal->pid()) << "not in the terminal's session";
      // The script switched to the host's sources it was asked for.
      const bool power = std::find(args.begin(), args.end(), "--host-power") != args.end();
      const bool network = std::find(args.begin(), args.end(), "--host-network") != args.end();
      EXPECT_EQ(machine::power::state(machine::db()).source, power ? "host" : "simulated");
      EXPECT_EQ(machine::network::source(machine::db()), network ? "host" : "simulated");
    }

    switch (end) {
      case End::ctrl_c:
      case End::ctrl_c_during_the_start: terminal->interrupt(); break;
      case End::hang_up: terminal->hang_up(); break;
      case End::sigterm: ASSERT_EQ(kill(terminal->pid(), SIGTERM), 0); break;
    }
    const int status = terminal->wait(2 * kPatience);
    SCOPED_TRACE(terminal->output());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal->output().find("ERROR"), std::string::npos);
    const auto after = machine::query_service(L"KilnquestSvc");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, machine::kServiceStopped);
    EXPECT_EQ(after->exit_code, 0u);
    // The process that served: the one that reported RUNNING.
    int64_t pid = 0;
    for (const auto& e : machine::service_status_history(L"KilnquestSvc"))
      if (e.status.state == machine::kServiceRunning) pid = e.pid;
    auto& rows = machine::db().prepare("SELECT start FROM processes WHERE pid=?1 ORDER BY rowid DESC");
    rows.bind(1, pid);
    const int64_t start = rows.step() ? rows.int64(0) : -1;
    rows.reset();
    const auto process = machine::find_process(machine::db(), pid, start);
    ASSERT_TRUE(process.has_value()) << pid;
    expect_ended_with_zero(*process);
    EXPECT_TRUE(in_order({"SingleService::handleStop(0)", "serviceStop: Stopping service...",
                          "serviceStop: Service stopped"}));
    EXPECT_EQ(machine::power::state(machine::db()).source, "simulated");
    EXPECT_EQ(machine::network::source(machine::db()), "simulated");
  }
};

// As a console application, the service gets the terminal's Ctrl+C itself and stops in
// order; run.sh ends with its exit code.
TEST_F(RunScriptTest, InTheConsoleCtrlCStopsTheServiceInOrder) {
  auto terminal = run_script({});
  ASSERT_TRUE(terminal->wait_for(kInTheConsole, kPatience)) << terminal->output();
  ASSERT_TRUE(eventually([&] { return initialized(); }, std::chrono::milliseconds(kPatience))) << terminal->output();
  std::optional<machine::ProcessInfo> app;
  for (const auto& p : machine::list_processes())
    if (p.command_line.ends_with(L"/runasapp") && !p.ended) app = p;
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(getsid(static_cast<pid_t>(app->pid)), terminal->pid()) << "a console program of the terminal";

  terminal->interrupt();
  EXPECT_EQ(terminal->wait(2 * kPatience), 0) << terminal->output();
  EXPECT_EQ(terminal->output().find("ERROR"), std::string::npos) << terminal->output();
  expect_ended_with_zero(*app);
  EXPECT_TRUE(in_order({"serviceRun: ServiceRun finished", "serviceStop: Stopping service...",
                        "serviceStop: Service stopped"}));
}

class RunScriptEndTest : public RunScriptTest, public ::testing::WithParamInterface<End> {};

// Ctrl+C typed (once the service runs, or while it starts), the terminal closed, a SIGTERM
// to the script alone.
TEST_P(RunScriptEndTest, OnTheHostsPowerTheScriptStopsTheServiceThroughTheManager) {
  const kq::testing::PowerSupplyTree supplies(root() + "/host_power_supply");
  supplies.mains(true);
  supplies.battery(80, "Charging");
  the_end_stops_the_service_through_the_manager({"--host-power", supplies.folder()}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ends, RunScriptEndTest,
                         ::testing::Values(End::ctrl_c, End::ctrl_c_during_the_start, End::hang_up, End::sigterm),
                         [](const ::testing::TestParamInfo<End>& info) { return std::string(name_of(info.param)); });

// The host's network is a network namespace of the test's own (a loopback only).
TEST_F(RunScriptTest, OnTheHostsNetworkCtrlCStopsTheServiceThroughTheManager) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  the_end_stops_the_service_through_the_manager({"--host-network"}, End::ctrl_c);
}

}  // namespace
