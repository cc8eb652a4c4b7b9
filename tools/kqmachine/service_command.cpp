// "kqmachine service" and "kqmachine shutdown": the machine's services as the service
// control manager keeps them, played the way the manager plays them: starts (a real
// service's program runs), controls delivered to a service's handler, the statuses it
// reported, and the pre-shutdown and shutdown controls of a shutdown.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace text = kq::text;

// Prints to stderr and returns 2, the exit status these commands use for misuse.
int usage() {
  std::fputs(
      "usage: kqmachine service list\n"
      "       kqmachine service status <name>       state; a real service's last report too\n"
      "       kqmachine service history <name>      every status a real service reported\n"
      "       kqmachine service start <name> [<argument>...] [--wait] [--timeout <ms>]\n"
      "                                             (--wait: until RUNNING or STOPPED)\n"
      "       kqmachine service stop <name> [--wait] [--timeout <ms>]   a real service: until STOPPED\n"
      "       kqmachine service control <name> <code> [--timeout <ms>]\n"
      "                                             deliver a control to a real service's handler\n"
      "                                             and print its answer\n",
      stderr);
  return 2;
}

// States 1 to 4 come from the machine's constants. 5, 6 and 7 are named directly, and any other
// value is UNKNOWN.
const char* state_name(uint32_t s) {
  switch (s) {
    case machine::kServiceStopped: return "STOPPED";
    case machine::kServiceStartPending: return "START_PENDING";
    case machine::kServiceStopPending: return "STOP_PENDING";
    case machine::kServiceRunning: return "RUNNING";
    case 5: return "CONTINUE_PENDING";
    case 6: return "PAUSE_PENDING";
    case 7: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// The start type indexes the table, so 0 is BOOT_START and 4 is DISABLED. 5 and above print as
// UNKNOWN.
const char* start_name(uint32_t s) {
  static const char* names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
  return s < 5 ? names[s] : "UNKNOWN";
}

// One tab-separated line: name, state, start type and display name.
void print(const machine::ServiceRecord& r) {
  std::printf("%s\t%s\t%s\t%s\n", text::to_utf8(r.name).c_str(), state_name(r.state), start_name(r.start_type),
              text::to_utf8(r.display_name).c_str());
}

void print_status(const machine::ServiceStatus& s) {
  // No trailing newline is printed, so callers can add fields such as pid after it.
  std::printf("type=0x%x\taccepted=0x%x\texit=%u\tspecific=%u\tcheckpoint=%u\twait_hint=%u", s.type,
              s.controls_accepted, s.win32_exit_code, s.specific_exit_code, s.checkpoint, s.wait_hint);
}

// A real service's details below its line: process and last report.
void print_details(const machine::ServiceRecord& r) {
  // A simulated service has no process and no report, so nothing is printed for it.
  if (r.simulated) return;
  // The reported type is used when nonzero; otherwise the configured type fills in.
  machine::ServiceStatus s{r.reported_type ? r.reported_type : r.type, r.state, r.controls_accepted, r.exit_code,
                           r.specific_exit_code, r.checkpoint, r.wait_hint};
  // A stopped service shows pid 0, whatever pid is still recorded.
  std::printf("pid=%u\t", r.state == machine::kServiceStopped ? 0 : r.pid);
  print_status(s);
  std::printf("\n");
}

int error(const machine::service_error& e) {
  std::fprintf(stderr, "ERROR: %s (%u)\n", e.what(), e.code());
  return 1;
}

// A missing service becomes a service_error, which service_command catches and prints with exit 1.
machine::ServiceRecord require(const std::wstring& name) {
  auto r = machine::query_service(name);
  if (!r) throw machine::service_error(1060, "no service " + text::to_utf8(name));
  return *r;
}

// Options after the positional arguments: --wait, --timeout <ms>.
struct Options {
  std::vector<std::wstring> positional;
  bool wait = false;
  // -1 means no --timeout was given. timeout_of then falls back to the machine's default.
  int64_t timeout_ms = -1;
};

// --wait and --timeout may appear anywhere from index from onward; everything else is positional,
// in order. The timeout must be 1 to 9 digits, so it stays at most 999999999 and stoll cannot
// overflow. A trailing --timeout with no value fails.
bool parse(const Args& args, size_t from, Options* o) {
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == L"--wait") {
      o->wait = true;
    } else if (args[i] == L"--timeout") {
      if (++i == args.size() || args[i].empty() || args[i].find_first_not_of(L"0123456789") != std::wstring::npos ||
          args[i].size() > 9)
        return false;
      o->timeout_ms = std::stoll(text::to_utf8(args[i]));
    } else {
      o->positional.push_back(args[i]);
    }
  }
  return true;
}

// An explicit --timeout, including 0, takes precedence over the machine's pipe timeout.
int64_t timeout_of(const Options& o) { return o.timeout_ms >= 0 ? o.timeout_ms : machine::service_pipe_timeout_ms(); }

// One bit per state number: RUNNING, STOPPED and 7, which state_name calls PAUSED. Any of these
// ends a wait for a pending state.
constexpr uint32_t kSettled = (1u << machine::kServiceRunning) | (1u << machine::kServiceStopped) | (1u << 7);

int start(const Options& o) {
  if (o.positional.empty()) return usage();
  // Through the manager's API: this process acts as the manager for the start.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // If the manager cannot be opened, h stays null and ok is false, and GetLastError keeps the code
  // from the call that failed.
  SC_HANDLE h = scm ? OpenServiceW(scm, o.positional[0].c_str(), SERVICE_START | SERVICE_QUERY_STATUS) : nullptr;
  std::vector<LPCWSTR> argv;
  for (size_t i = 1; i < o.positional.size(); ++i) argv.push_back(o.positional[i].c_str());
  // The argument pointers point into o.positional, which outlives the call. No arguments passes
  // null.
  BOOL ok = h && StartServiceW(h, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data());
  // Read right away, before the CloseServiceHandle calls can overwrite the last error.
  DWORD code = GetLastError();
  if (h) CloseServiceHandle(h);
  if (scm) CloseServiceHandle(scm);
  if (!ok) throw machine::service_error(code, "cannot start " + text::to_utf8(o.positional[0]));
  machine::ServiceRecord r = require(o.positional[0]);
  // This process stands in for the manager until a simulated service's pending state
  // has ended, so watchers hear of the end even though nobody asks; a real service
  // reports its own states.
  machine::ServiceRecord done = r;
  // A simulated service is always waited for, even without --wait; a real one only with --wait.
  if (r.simulated || o.wait) done = machine::wait_for_service_state(r.name, kSettled, timeout_of(o));
  // Without --wait, the line shows the state right after the start, even if a simulated wait ran.
  print(o.wait ? done : r);
  if (!o.wait) return 0;
  print_details(done);
  // A waiting caller learns from the exit status whether the service came up.
  std::fflush(stdout);  // the state lines before the error, whatever the two streams share
  const std::string name = text::to_utf8(done.name);
  // Stopping with a nonzero exit code counts as a failed start. Stopping with exit code 0 counts
  // as success.
  if (done.state == machine::kServiceStopped && done.exit_code != 0) {
    std::fprintf(stderr, "ERROR: %s stopped with exit code %u (specific %u)\n", name.c_str(), done.exit_code,
                 done.specific_exit_code);
    return 1;
  }
  // Any state outside the settled set after the wait means the timeout ran out.
  if (done.state != machine::kServiceRunning && done.state != machine::kServiceStopped && done.state != 7) {
    std::fprintf(stderr, "ERROR: %s did not start within the time allowed\n", name.c_str());
    return 1;
  }
  return 0;
}

int stop(const Options& o) {
  if (o.positional.size() != 1) return usage();
  machine::ServiceRecord r = machine::stop_service(o.positional[0]);
  if (r.simulated) {
    // Until its pending state has ended (see start).
    machine::ServiceRecord done = machine::wait_for_service_state(r.name, kSettled, timeout_of(o));
    print(o.wait ? done : r);
    return 0;
  }
  // A real service is always waited on until STOPPED, with or without --wait, and a timeout gives
  // exit 1.
  machine::ServiceRecord done = machine::wait_for_service_state(r.name, 1u << machine::kServiceStopped, timeout_of(o));
  print(done);
  print_details(done);
  if (done.state != machine::kServiceStopped) {
    std::fprintf(stderr, "ERROR: %s did not stop within the time allowed\n", text::to_utf8(done.name).c_str());
    return 1;
  }
  return 0;
}

int control(const Options& o) {
  if (o.positional.size() != 2) return usage();
  const std::wstring& code_text = o.positional[1];
  // Limited to 1 to 3 digits, so the code is 0 to 999 and stoul cannot overflow.
  if (code_text.empty() || code_text.size() > 3 || code_text.find_first_not_of(L"0123456789") != std::wstring::npos)
    return usage();
  uint32_t code = static_cast<uint32_t>(std::stoul(text::to_utf8(code_text)));
  // These three controls need event data that this command cannot supply, so they are refused with
  // exit 2.
  if (code == SERVICE_CONTROL_DEVICEEVENT || code == SERVICE_CONTROL_POWEREVENT || code == SERVICE_CONTROL_SESSIONCHANGE) {
    std::fputs("ERROR: events carry data: raise them with kqmachine power, session or device\n", stderr);
    return 2;
  }
  // Delivers the code to the service's handler and waits up to the timeout for the answer it
  // prints.
  uint32_t answer = machine::send_service_control(o.positional[0], code, timeout_of(o), true);
  std::printf("control %u answered %u\n", code, answer);
  return 0;
}

// One line per recorded status: entry id, whether the manager or the service recorded it, state,
// the status fields and pid.
int history(const Options& o) {
  if (o.positional.size() != 1) return usage();
  machine::ServiceRecord r = require(o.positional[0]);
  for (const auto& e : machine::service_status_history(r.name)) {
    std::printf("%lld\t%s\t%s\t", static_cast<long long>(e.id), e.by_manager ? "manager" : "service",
                state_name(e.status.state));
    print_status(e.status);
    std::printf("\tpid=%lld\n", static_cast<long long>(e.pid));
  }
  return 0;
}

}  // namespace

// list is handled before option parsing and takes no arguments. The other subcommands parse from
// args[1], and a service_error from any of them becomes exit 1. status needs exactly one name, and
// any unmatched form falls through to usage.
int service_command(const Args& args) {
  if (args.empty()) return usage();
  if (args[0] == L"list") {
    if (args.size() != 1) return usage();
    for (const auto& r : machine::list_services()) print(r);
    return 0;
  }
  Options o;
  if (!parse(args, 1, &o)) return usage();
  try {
    if (args[0] == L"start") return start(o);
    if (args[0] == L"stop") return stop(o);
    if (args[0] == L"control") return control(o);
    if (args[0] == L"history") return history(o);
    if (args[0] == L"status" && o.positional.size() == 1) {
      machine::ServiceRecord r = require(o.positional[0]);
      print(r);
      print_details(r);
      return 0;
    }
  } catch (const machine::service_error& e) {
    return error(e);
  }
  return usage();
}

int shutdown_command(const Args& args) {
  Options o;
  // shutdown takes no names and no --wait. A single --timeout replaces both phases' defaults.
  if (!parse(args, 0, &o) || !o.positional.empty() || o.wait) {
    std::fputs("usage: kqmachine shutdown [--timeout <ms>]   pre-shutdown, then shutdown, to the real services\n",
               stderr);
    return 2;
  }
  // Windows gives pre-shutdown 3 minutes and shutdown 20 seconds unless told otherwise.
  int64_t pre_ms = o.timeout_ms >= 0 ? o.timeout_ms : 180000;
  int64_t last_ms = o.timeout_ms >= 0 ? o.timeout_ms : 20000;
  // Cleared by any failed wait or any service not reaching STOPPED in either phase; it becomes the
  // exit status.
  bool all_stopped = true;
  // The services that accept the control get it together, then the manager waits for
  // each to stop.
  auto phase = [&](uint32_t code, uint32_t accept, const char* label, int64_t wait_ms) {
    // Each record is paired with the id that posting returned, so the later wait collects the
    // answer to that specific control.
    std::vector<std::pair<machine::ServiceRecord, int64_t>> sent;
    for (const auto& r : machine::list_services()) {
      // Skips simulated services, those already stopped or stopping, and those that do not accept
      // this control. Because the shutdown phase lists services again, anything that stopped
      // during pre-shutdown is skipped there.
      if (r.simulated || r.state == machine::kServiceStopped || r.state == machine::kServiceStopPending ||
          !(r.controls_accepted & accept))
        continue;
      try {
        // A failure to post is printed and the service is skipped, without clearing all_stopped.
        sent.emplace_back(r, machine::post_service_control(r.name, code, false));
      } catch (const machine::service_error& e) {
        std::printf("%s\t%s: %s (%u)\n", text::to_utf8(r.name).c_str(), label, e.what(), e.code());
      }
    }
    for (const auto& [r, id] : sent) {
      std::string name = text::to_utf8(r.name);
      try {
        // Waits for the answer and then for STOPPED, each up to wait_ms, so one service can take
        // up to twice wait_ms.
        uint32_t answer = machine::await_service_control(r.name, id, wait_ms);
        machine::ServiceRecord done = machine::wait_for_service_state(r.name, 1u << machine::kServiceStopped, wait_ms);
        std::printf("%s\t%s answered %u\t%s\n", name.c_str(), label, answer, state_name(done.state));
        all_stopped = all_stopped && done.state == machine::kServiceStopped;
      } catch (const machine::service_error& e) {
        std::printf("%s\t%s: %s (%u)\n", name.c_str(), label, e.what(), e.code());
        all_stopped = false;
      }
    }
  };
  // GetSystemMetrics(SM_SHUTTINGDOWN) answers 1 while the shutdown runs.
  auto shutting_down = [](const char* value) {
    // The flag is written inside a transaction and committed at once, so it is visible while the
    // phases run.
    machine::Transaction t(machine::db());
    machine::set_meta(t.conn(), "shutting_down", value);
    t.commit();
  };
  // Set before both phases and cleared after them, in that order.
  shutting_down("1");
  phase(SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN, "PRESHUTDOWN", pre_ms);
  phase(SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN", last_ms);
  shutting_down("0");
  return all_stopped ? 0 : 1;
}

}  // namespace kqmachine
