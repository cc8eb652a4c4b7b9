// scripts/run.sh as a user runs it: the foreground job of a terminal (a pseudo-terminal
// the test makes), stopped by Ctrl+C typed into the terminal, so the signal comes from the
// terminal's line discipline to its foreground process group as a user's does. It runs
// what the build folder holds (--no-build) on the test's machine; the host's battery and
// network are stand-ins the test makes (a power-supply folder, a network namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/network.h"
#include "kq/machine/power.h"
#include "kq/machine/processes.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/testing/command.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/network_namespace.h"
#include "kq/testing/power_supply_tree.h"
#include "kq/testing/terminal.h"
#include "service_log.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq::testing::run_command;
using kq::testing::Terminal;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr int kPatience = 60000;  // ms: never reached in a passing test
constexpr char kUnderTheManager[] = "KilnquestSvc runs on this computer's own sources until Ctrl+C";
constexpr char kStarting[] = "Starting KilnquestSvc through the service control manager";
constexpr char kInTheConsole[] = "KilnquestSvc runs in the console until Ctrl+C";
constexpr char kInUse[] = "is in use by another run: scripts/run.sh";
// Where the test names the point of a pass the service's helpers are held at.
constexpr char kPausePoint[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kStopHeld[] = "effects on:after 1";

// Every entry below `folder`, the folder too: its name, owner and mode, a line each.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> lines;
  const auto line = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    lines.push_back(p.string() + " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) +
                    " mode=" + std::to_string(st.st_mode));
  };
  line(folder);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    line(it->path());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The processes whose /proc folder `matches`.
std::vector<pid_t> processes_where(const std::function<bool(const std::filesystem::path&)>& matches) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos && matches(entry.path()))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// The processes that follow `log` with tail.
std::vector<pid_t> tails_of(const std::string& log) {
  return processes_where([&](const std::filesystem::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return line.rfind("tail", 0) == 0 && line.find(log) != std::string::npos;
  });
}

// The processes that have `file` open.
std::vector<pid_t> holders_of(const std::string& file) {
  return processes_where([&](const std::filesystem::path& process) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
    return false;
  });
}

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

  // A tool's output; the test fails where the tool does.
  std::string tool(const std::string& command_line) const {
    std::string output;
    EXPECT_EQ(run_tool(command_line, &output), 0) << command_line << "\n" << output;
    return output;
  }

  size_t logged(const std::string& text) const {
    return kq_service_testing::occurrences(kq_service_testing::file_text(host(kLog)), text);
  }

  // What the service's profiles set, a line each: the active power scheme and its values,
  // and the users' settings (the visual effects among them).
  std::vector<std::string> profile_values() const {
    const std::string power = tool("kqmachine power show");
    const size_t active = power.find("\nactive ");
    std::istringstream text(power.substr(active == std::string::npos ? 0 : active) +
                            tool("kqmachine reg query HKU /s"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The lines of `after` that differ from those of `before`, marked "-" and "+".
  static std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::string out;
    for (const auto& line : before)
      if (std::find(after.begin(), after.end(), line) == after.end()) out += "- " + line + "\n";
    for (const auto& line : after)
      if (std::find(before.begin(), before.end(), line) == before.end()) out += "+ " + line + "\n";
    return out;
  }

  // The running service (in the console or under the manager, once initialized) switches
  // to the saving profile; its stop's switch back is then held in its visual-effects
  // helper, once one effect is on again, until release_the_stop().
  void saving_profile_then_the_stop_held() {
    const size_t completions = logged("Profile change completed: 1");
    tool("kqctl --session 1 call app.Performance.SetProfile 1");
    ASSERT_TRUE(eventually([&] { return logged("Profile change completed: 1") > completions; },
                           std::chrono::milliseconds(kPatience)));
    tool(std::string("kqmachine reg add '") + kPausePoint + "' /v KilnquestTestPausePass /t REG_SZ /d '" + kStopHeld +
         "' /f");
  }
  // Lets the held helper go on, and waits for its end.
  void release_the_stop() {
    tool(std::string("kqmachine reg delete '") + kPausePoint + "' /v KilnquestTestPausePass /f");
    EXPECT_TRUE(eventually(
        [] {
          for (const auto& p : machine::list_processes())
            if (p.command_line.find(L"/visualEffects") != std::wstring::npos) return false;
          return true;
        },
        std::chrono::milliseconds(kPatience)));
  }
  bool the_stop_is_held() const {
    return eventually([&] { return logged(std::string("Pass paused at ") + kStopHeld) > 0; },
                      std::chrono::milliseconds(kPatience));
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
  // `meanwhile` runs once the service runs, before the end.
  void the_end_stops_the_service_through_the_manager(const std::vector<std::string>& args, End end,
                                                     const std::function<void(Terminal&)>& meanwhile = {}) {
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
      if (meanwhile) meanwhile(*terminal);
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

  // run.sh in the console, once the service has initialized: the console program's process.
  std::optional<machine::ProcessInfo> console_run(Terminal& terminal) const {
    if (!terminal.wait_for(kInTheConsole, kPatience) ||
        !eventually([&] { return initialized(); }, std::chrono::milliseconds(kPatience)))
      return std::nullopt;
    for (const auto& p : machine::list_processes())
      if (p.image.ends_with(L"\\KilnquestSvc.exe") && p.command_line.ends_with(L"/runasapp")) return p;
    return std::nullopt;
  }

  // As a console application, the service gets the terminal's Ctrl+C itself and stops in
  // order; run.sh ends with its exit code. `meanwhile` runs once the service runs, before
  // the Ctrl+C.
  void the_console_run_stops_in_order(
      const std::function<void(Terminal&, const machine::ProcessInfo&)>& meanwhile = {}) {
    auto terminal = run_script({});
    const auto app = console_run(*terminal);
    ASSERT_TRUE(app.has_value()) << terminal->output();
    EXPECT_EQ(getsid(static_cast<pid_t>(app->pid)), terminal->pid()) << "a console program of the terminal";
    if (meanwhile) meanwhile(*terminal, *app);

    terminal->interrupt();
    EXPECT_EQ(terminal->wait(2 * kPatience), 0) << terminal->output();
    EXPECT_EQ(terminal->output().find("ERROR"), std::string::npos) << terminal->output();
    expect_ended_with_zero(*app);
    EXPECT_TRUE(in_order({"serviceRun: ServiceRun finished", "serviceStop: Stopping service...",
                          "serviceStop: Service stopped"}));
  }

  // A second run.sh with the same arguments beside the first: it ends at once, naming
  // the run that holds the machine.
  void a_second_run_is_refused(const std::vector<std::string>& args, pid_t first) {
    auto second = run_script(args);
    EXPECT_NE(second->wait(2 * kPatience), 0) << second->output();
    EXPECT_NE(second->output().find(kInUse), std::string::npos) << second->output();
    EXPECT_NE(second->output().find("(pid " + std::to_string(first) + ")"), std::string::npos) << second->output();
  }

  // The service that was running still runs, the same process, on the host's power.
  void the_service_runs_on_as_it_was(uint32_t pid, const std::string& power_folder) {
    const auto after = machine::query_service(L"KilnquestSvc");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, machine::kServiceRunning);
    EXPECT_EQ(after->pid, pid);
    const auto power = machine::power::state(machine::db());
    EXPECT_EQ(power.source, "host");
    EXPECT_EQ(power.host_path, power_folder);
  }
};

TEST_F(RunScriptTest, InTheConsoleCtrlCStopsTheServiceInOrder) { the_console_run_stops_in_order(); }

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

// Two runs at once on one machine: the second ends at once, naming the first, and
// touches nothing of it; the first's Ctrl+C then stops the service in order.
TEST_F(RunScriptTest, InTheConsoleASecondRunTouchesNothingOfTheFirst) {
  the_console_run_stops_in_order([&](Terminal& first, const machine::ProcessInfo& app) {
    a_second_run_is_refused({}, first.pid());
    EXPECT_TRUE(machine::process_running(app.pid, app.start));
    size_t programs = 0;
    for (const auto& p : machine::list_processes()) programs += p.image.ends_with(L"\\KilnquestSvc.exe");
    EXPECT_EQ(programs, 1u) << "no second program started";
    EXPECT_TRUE(initialized());
  });
}

TEST_F(RunScriptTest, OnTheHostsPowerASecondRunTouchesNothingOfTheFirst) {
  const kq::testing::PowerSupplyTree supplies(root() + "/host_power_supply");
  supplies.mains(true);
  supplies.battery(80, "Charging");
  const std::vector<std::string> args{"--host-power", supplies.folder()};
  the_end_stops_the_service_through_the_manager(args, End::ctrl_c, [&](Terminal& first) {
    const auto service = machine::query_service(L"KilnquestSvc");
    ASSERT_TRUE(service.has_value());
    a_second_run_is_refused(args, first.pid());
    the_service_runs_on_as_it_was(service->pid, supplies.folder());
  });
}

// A service that something else started (the manager's command line here), on sources
// something else switched: run.sh says so and ends, stopping and switching nothing.
TEST_F(RunScriptTest, OnTheHostsPowerAServiceThisRunDidNotStartIsLeftAlone) {
  const kq::testing::PowerSupplyTree supplies(root() + "/host_power_supply");
  supplies.mains(true);
  supplies.battery(80, "Charging");
  tool("kqmachine power source host " + supplies.folder());
  tool("kqmachine service start KilnquestSvc --wait");
  const auto service = machine::query_service(L"KilnquestSvc");
  ASSERT_TRUE(service.has_value());

  auto terminal = run_script({"--host-power", supplies.folder()});
  EXPECT_NE(terminal->wait(2 * kPatience), 0) << terminal->output();
  EXPECT_NE(terminal->output().find("ERROR: KilnquestSvc is RUNNING, not started by this run"), std::string::npos)
      << terminal->output();
  the_service_runs_on_as_it_was(service->pid, supplies.folder());
  tool("kqmachine service stop KilnquestSvc");
}

// A console run whose program cannot start (the service, started elsewhere, holds its
// endpoint) ends at once and says why: the exit status and the errors its log gained.
TEST_F(RunScriptTest, InTheConsoleARunThatEndsWithAnErrorSaysWhy) {
  tool("kqmachine service start KilnquestSvc --wait");
  auto terminal = run_script({});
  const int status = terminal->wait(2 * kPatience);
  SCOPED_TRACE(terminal->output());
  EXPECT_EQ(status, 40);  // ERROR_EXCEPTION_IN_SERVICE's low byte: its init failed
  EXPECT_NE(terminal->output().find("ERROR: KilnquestSvc ended with exit status 40; the errors it logged:"),
            std::string::npos);
  EXPECT_NE(terminal->output().find("KilnquestSvcEndpoint is in use by another process"), std::string::npos);
  tool("kqmachine service stop KilnquestSvc");
}

// A second Ctrl+C 0.15 s after the first, while the first one's stop switches back from
// the saving profile (held there until the second has come): the stop runs to its end,
// the default profile's values are back, and the program ends with 0.
TEST_F(RunScriptTest, InTheConsoleASecondCtrlCDuringTheStopLetsItEnd) {
  auto terminal = run_script({});
  const auto app = console_run(*terminal);
  ASSERT_TRUE(app.has_value()) << terminal->output();
  const auto defaults = profile_values();
  saving_profile_then_the_stop_held();
  EXPECT_NE(changes(defaults, profile_values()), "") << "the saving profile applied";

  terminal->interrupt();
  const bool held = the_stop_is_held();
  if (held) {
    terminal->interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  release_the_stop();
  ASSERT_TRUE(held) << terminal->output();
  EXPECT_EQ(terminal->wait(2 * kPatience), 0) << terminal->output();
  EXPECT_EQ(terminal->output().find("ERROR"), std::string::npos) << terminal->output();
  expect_ended_with_zero(*app);
  EXPECT_TRUE(in_order({"serviceStop: Stopping service...", std::string("Pass paused at ") + kStopHeld,
                        "serviceStop: Service stopped"}));
  EXPECT_EQ(changes(defaults, profile_values()), "");
}

// The terminal closed under a console run: the program ends with it, and although
// nothing of the machine waited for it (its parent, the machine's console, ended with
// the terminal too), the machine's next process records both ends with a code.
TEST_F(RunScriptTest, InTheConsoleAClosedTerminalLeavesTheProgramEndedWithACode) {
  auto terminal = run_script({});
  const auto app = console_run(*terminal);
  ASSERT_TRUE(app.has_value()) << terminal->output();
  terminal->hang_up();
  EXPECT_GE(terminal->wait(2 * kPatience), 0);
  ASSERT_TRUE(eventually([&] { return !machine::process_running(app->pid, app->start); },
                         std::chrono::milliseconds(kPatience)));
  ASSERT_TRUE(eventually([&] { return !machine::process_running(app->parent_pid, app->parent_start); },
                         std::chrono::milliseconds(kPatience)));
  tool("kqmachine service status KilnquestSvc");  // the machine's next process
  for (const auto& [pid, start] : {std::pair{app->pid, app->start}, std::pair{app->parent_pid, app->parent_start}}) {
    const auto row = machine::find_process(machine::db(), pid, start);
    ASSERT_TRUE(row.has_value()) << pid;
    EXPECT_TRUE(row->ended) << pid;
    EXPECT_EQ(row->exit_code, std::optional<uint32_t>(machine::kEndedBySignal)) << pid;
  }
}

// The service's stop ends with an error (its process is killed while the stop is held):
// run.sh says so and exits non-zero.
TEST_F(RunScriptTest, OnTheHostsPowerAStopThatEndsWithAnErrorIsReported) {
  const kq::testing::PowerSupplyTree supplies(root() + "/host_power_supply");
  supplies.mains(true);
  supplies.battery(80, "Charging");
  auto terminal = run_script({"--host-power", supplies.folder()});
  ASSERT_TRUE(terminal->wait_for(kUnderTheManager, kPatience)) << terminal->output();
  ASSERT_TRUE(eventually([&] { return initialized(); }, std::chrono::milliseconds(kPatience))) << terminal->output();
  saving_profile_then_the_stop_held();

  terminal->interrupt();
  const bool held = the_stop_is_held();
  const auto service = machine::query_service(L"KilnquestSvc");
  if (held && service) {
    EXPECT_EQ(kill(static_cast<pid_t>(service->pid), SIGKILL), 0);
  }
  const int status = terminal->wait(2 * kPatience);
  release_the_stop();
  ASSERT_TRUE(held) << terminal->output();
  SCOPED_TRACE(terminal->output());
  EXPECT_NE(status, 0);
  EXPECT_NE(terminal->output().find("ERROR: KilnquestSvc did not stop in order"), std::string::npos);
  const auto after = machine::query_service(L"KilnquestSvc");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state, machine::kServiceStopped);
  EXPECT_NE(after->exit_code, 0u);
  EXPECT_EQ(machine::power::state(machine::db()).source, "simulated");
}

// run.sh on the host's power as the job of an interactive shell, killed with SIGKILL (no
// trap of its runs, and no hang-up reaches what it started): once its service is stopped,
// nothing of that run holds the machine's lock or follows its log within 10 s, and the
// next run starts and stops in order.
TEST_F(RunScriptTest, OnTheHostsPowerARunKilledAsAShellsJobLeavesNothingHoldingTheMachine) {
  const kq::testing::PowerSupplyTree supplies(root() + "/host_power_supply");
  supplies.mains(true);
  supplies.battery(80, "Charging");
  const std::string log = host(kLog);
  struct TailsEnded {
    std::string log;
    ~TailsEnded() {
      for (pid_t pid : tails_of(log)) ::kill(pid, SIGKILL);
    }
  } tails_ended{log};
  Terminal shell("/bin/bash", {"--norc", "--noprofile", "-i"},
                 {std::string("KQ_BUILD_DIR=") + KQ_BUILD_DIR, "PS1=$ "});
  shell.type(std::string("'") + KQ_SOURCE_DIR + "/scripts/run.sh' --no-build --host-power '" + supplies.folder() +
             "'\n");
  ASSERT_TRUE(shell.wait_for(kUnderTheManager, kPatience)) << shell.output();
  ASSERT_TRUE(eventually([&] { return initialized(); }, std::chrono::milliseconds(kPatience))) << shell.output();
  ASSERT_FALSE(tails_of(log).empty()) << "the run follows its log";
  // The run's pid, as its lock file names it.
  const std::string lock = root() + "/run.lock";
  std::string text;
  {
    std::ifstream holder(lock);
    text.assign(std::istreambuf_iterator<char>(holder), std::istreambuf_iterator<char>());
  }
  const size_t at = text.find("(pid ");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t run = static_cast<pid_t>(std::stol(text.substr(at + 5)));
  // The run alone holds its lock: no program it started has the descriptor.
  EXPECT_EQ(holders_of(lock), std::vector<pid_t>{run});
  ASSERT_EQ(::kill(run, SIGKILL), 0);
  tool("kqmachine service stop KilnquestSvc");

  const auto lock_free = [&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  EXPECT_TRUE(eventually(lock_free, std::chrono::seconds(10))) << "the machine's lock is still held";
  EXPECT_TRUE(eventually([&] { return tails_of(log).empty(); }, std::chrono::seconds(10)))
      << "a tail of the killed run follows the log still";
  the_end_stops_the_service_through_the_manager({"--host-power", supplies.folder()}, End::ctrl_c);
}

// Root, on a machine an ordinary user made in a folder of their own: kqmachine and run.sh
// each refuse at once, naming that user, and leave the folder as it was (nothing in it
// root's); the owner's own commands work on.
TEST_F(RunScriptTest, AsRootAnotherUsersMachineIsRefusedAndLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "it is root's process that is refused; this runs as uid " << ::geteuid();
  // The ordinary user is nobody, let read and pass any folder (the build may lie below one
  // only root may pass): that changes nothing of who owns what.
  const std::string as_nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_read_search "
      "--ambient-caps=+dac_read_search ";
  std::string output;
  if (run_command(as_nobody + "true", &output) != 0) GTEST_SKIP() << "cannot run a program as nobody here: " << output;
  const std::string home = root() + "/nobody";
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string machine = home + "/machine";
  const std::string on_it = "KILNQUEST_MACHINE='" + machine + "' KQ_BUILD_DIR='" + KQ_BUILD_DIR + "' ";
  const std::string kqmachine = bin_dir() + "/kqmachine";
  ASSERT_EQ(run_command(on_it + as_nobody + kqmachine + " init", &output), 0) << output;
  const std::vector<std::string> before = listing(machine);
  ASSERT_GT(before.size(), 1u);

  const std::string refused = "the machine " + machine + " is nobody's, not root's: run as nobody";
  for (const std::string& command :
       {kqmachine + " reg query 'HKLM\\SOFTWARE'", "'" + std::string(KQ_SOURCE_DIR) + "/scripts/run.sh' --no-build"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(run_command(on_it + "timeout -s KILL 30 " + command, &output), 0) << output;
    EXPECT_EQ(output.find("ERROR: "), output.rfind("ERROR: ")) << "one line\n" << output;
    EXPECT_NE(output.find(refused), std::string::npos) << output;
  }
  const std::vector<std::string> after = listing(machine);
  EXPECT_EQ(after, before);
  for (const auto& line : after) EXPECT_EQ(line.find(" uid=0 "), std::string::npos) << line;
  EXPECT_EQ(run_command(on_it + as_nobody + kqmachine + " reg query 'HKLM\\SOFTWARE\\Microsoft'", &output), 0) << output;
}

}  // namespace
