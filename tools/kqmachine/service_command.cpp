// "kqmachine service": the machine's services as the service control manager keeps them.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "commands.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace text = kq::text;

int usage() {
  std::fputs(
      "usage: kqmachine service list\n"
      "       kqmachine service status <name>\n"
      "       kqmachine service start|stop <name> [--wait]   (--wait: print the state it ends in)\n",
      stderr);
  return 2;
}

const char* state_name(uint32_t s) {
  switch (s) {
    case machine::kServiceStopped: return "STOPPED";
    case machine::kServiceStartPending: return "START_PENDING";
    case machine::kServiceStopPending: return "STOP_PENDING";
    case machine::kServiceRunning: return "RUNNING";
    default: return "UNKNOWN";
  }
}

const char* start_name(uint32_t s) {
  static const char* names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
  return s < 5 ? names[s] : "UNKNOWN";
}

void print(const machine::ServiceRecord& r) {
  std::printf("%s\t%s\t%s\t%s\n", text::to_utf8(r.name).c_str(), state_name(r.state), start_name(r.start_type),
              text::to_utf8(r.display_name).c_str());
}

// Until the pending state the change started has ended.
machine::ServiceRecord settled(machine::ServiceRecord r) {
  while (r.state == machine::kServiceStartPending || r.state == machine::kServiceStopPending) {
    int64_t left = r.due - machine::service_clock_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    auto now = machine::query_service(r.name);
    if (!now) break;
    r = *now;
  }
  return r;
}

}  // namespace

int service_command(const Args& args) {
  if (args.empty()) return usage();
  if (args[0] == L"list") {
    if (args.size() != 1) return usage();
    for (const auto& r : machine::list_services()) print(r);
    return 0;
  }
  if (args.size() < 2 || args.size() > 3) return usage();
  bool wait = args.size() == 3 && args[2] == L"--wait";
  if (args.size() == 3 && !wait) return usage();
  try {
    machine::ServiceRecord r;
    if (args[0] == L"status" && args.size() == 2) {
      auto found = machine::query_service(args[1]);
      if (!found) throw machine::service_error(1060, "no service " + text::to_utf8(args[1]));
      r = *found;
    } else if (args[0] == L"start") {
      r = machine::start_service(args[1]);
    } else if (args[0] == L"stop") {
      r = machine::stop_service(args[1]);
    } else {
      return usage();
    }
    // This process stands in for the manager until the pending state it began has ended,
    // so watchers hear of the end even though nobody asks.
    machine::ServiceRecord done = settled(r);
    print(wait ? done : r);
  } catch (const machine::service_error& e) {
    std::fprintf(stderr, "ERROR: %s (%u)\n", e.what(), e.code());
    return 1;
  }
  return 0;
}

}  // namespace kqmachine
