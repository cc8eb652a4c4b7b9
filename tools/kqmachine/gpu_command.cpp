// "kqmachine gpu": the machine's display adapters as the display driver model reports
// them, and what each process uses of them.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/gpu.h"
#include "kq/machine/json_text.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace gpu = kq::machine::gpu;

// Prints the verb's forms to stderr and returns exit code 2.
int gpu_usage() {
  std::fputs(
      "usage: kqmachine gpu [show]                      the adapters, one JSON line each\n"
      "       kqmachine gpu add <json>                  adds an adapter (the image's form: device, luid,\n"
      "                                                 software, nodes, segments, dedicated_video,\n"
      "                                                 dedicated_system, shared_system, arrive_on_list)\n"
      "       kqmachine gpu set <adapter> <json>        changes its figures (the members given)\n"
      "       kqmachine gpu usage <adapter> <pid> [<json>]  shows or sets a running process's use:\n"
      "                                                 {\"running\": [100 ns per node], \"committed\":\n"
      "                                                 [bytes per segment], \"system_memory\": bytes}\n"
      "       <adapter>: its instance id, its interface path, or its place in the list from 1\n",
      stderr);
  return 2;
}

// Throws runtime_error, quoting the text, when the JSON is not an object. The exceptions thrown
// here and in adapter_named are not caught in gpu_command.
Json::Value parse(const std::wstring& text) {
  const std::string t = kq::text::to_utf8(text);
  Json::Value v = machine::parse_json_text(t);
  if (!v.isObject()) throw std::runtime_error("not a JSON object: " + t);
  return v;
}

// gpu::find resolves an instance id, an interface path or a 1-based list position. No match throws
// runtime_error.
gpu::Adapter adapter_named(machine::Connection& c, const std::wstring& name) {
  auto a = gpu::find(c, name);
  if (!a) throw std::runtime_error("no display adapter " + kq::text::to_utf8(name));
  return *a;
}

}  // namespace

int gpu_command(const Args& args) {
  auto& c = machine::db();
  // No arguments at all behave like "show".
  if (args.empty() || (args[0] == L"show" && args.size() == 1)) {
    for (const auto& a : gpu::list(c)) std::printf("%s\n", machine::json_text(gpu::to_json(a)).c_str());
    return 0;
  }
  if (args[0] == L"add" && args.size() == 2) {
    // commit is reached only if the add did not throw. ChangeFeed::poke runs only after the
    // commit.
    machine::Transaction t(c);
    gpu::add(c, parse(args[1]));
    t.commit();
    machine::ChangeFeed::poke();
    return 0;
  }
  if (args[0] == L"set" && args.size() == 3) {
    machine::Transaction t(c);
    gpu::set_figures(c, adapter_named(c, args[1]).instance_id, parse(args[2]));
    t.commit();
    machine::ChangeFeed::poke();
    return 0;
  }
  if (args[0] == L"usage" && (args.size() == 3 || args.size() == 4)) {
    const gpu::Adapter a = adapter_named(c, args[1]);
    // stoll throws on a pid that is not a number.
    const int64_t pid = std::stoll(args[2]);
    // A negative start time means no process with that pid is running. The pid and its start time
    // are passed together to both gpu::usage and gpu::set_usage.
    const int64_t start = machine::process_start_time(pid);
    if (start < 0) throw std::runtime_error("no running process " + std::to_string(pid));
    if (args.size() == 3) {
      std::printf("%s\n", machine::json_text(gpu::to_json(gpu::usage(c, a.instance_id, pid, start))).c_str());
      return 0;
    }
    machine::Transaction t(c);
    gpu::set_usage(c, a.instance_id, pid, start, gpu::usage_of(parse(args[3])));
    // Unlike "add" and "set", setting usage commits without poking the change feed.
    t.commit();
    return 0;
  }
  return gpu_usage();
}

}  // namespace kqmachine
