// "kqmachine gpu": the machine's display adapters as the display driver model reports
// them, and what each process uses of them.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace gpu = kq::machine::gpu;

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

std::string line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

Json::Value parse(const std::wstring& text) {
  const std::string t = kq::text::to_utf8(text);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  if (!r->parse(t.data(), t.data() + t.size(), &v, &errors) || !v.isObject())
    throw std::runtime_error("not a JSON object: " + t);
  return v;
}

gpu::Adapter adapter_named(machine::Connection& c, const std::wstring& name) {
  auto a = gpu::find(c, name);
  if (!a) throw std::runtime_error("no display adapter " + kq::text::to_utf8(name));
  return *a;
}

Json::Value usage_json(const gpu::ProcessUsage& u) {
  Json::Value j;
  j["running"] = Json::Value(Json::arrayValue);
  for (uint64_t n : u.running) j["running"].append(Json::UInt64(n));
  j["committed"] = Json::Value(Json::arrayValue);
  for (uint64_t n : u.committed) j["committed"].append(Json::UInt64(n));
  j["system_memory"] = Json::UInt64(u.system_memory);
  return j;
}

}  // namespace

int gpu_command(const Args& args) {
  auto& c = machine::db();
  if (args.empty() || (args[0] == L"show" && args.size() == 1)) {
    for (const auto& a : gpu::list(c)) std::printf("%s\n", line(gpu::to_json(a)).c_str());
    return 0;
  }
  if (args[0] == L"add" && args.size() == 2) {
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
    const int64_t pid = std::stoll(args[2]);
    const int64_t start = machine::process_start_time(pid);
    if (start < 0) throw std::runtime_error("no running process " + std::to_string(pid));
    if (args.size() == 3) {
      std::printf("%s\n", line(usage_json(gpu::usage(c, a.instance_id, pid, start))).c_str());
      return 0;
    }
    const Json::Value j = parse(args[3]);
    gpu::ProcessUsage u;
    for (const auto& n : j["running"]) u.running.push_back(n.asUInt64());
    for (const auto& n : j["committed"]) u.committed.push_back(n.asUInt64());
    u.system_memory = j["system_memory"].asUInt64();
    machine::Transaction t(c);
    gpu::set_usage(c, a.instance_id, pid, start, u);
    t.commit();
    return 0;
  }
  return gpu_usage();
}

}  // namespace kqmachine
