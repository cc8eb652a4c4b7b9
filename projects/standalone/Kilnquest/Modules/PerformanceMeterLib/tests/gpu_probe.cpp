// A program that builds the display adapters' list at its start, as the service does,
// and prints it as one JSON line: {"adapters": [{"name", "available", "nodes",
// "segments", "dedicated_video", "dedicated_system", "shared_system"}]}. With a process
// id and an access mask (hex) it also opens that process so and sums its statistics over
// the list: "query": {"results": [per adapter], "running", "process_memory",
// "adapter_memory"}.
#include <json/value.h>
#include <json/writer.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "display_adapter.h"
#include "utils/string_conv.h"

int main(int argc, char** argv) {
  Json::Value out;
  out["adapters"] = Json::Value(Json::arrayValue);
  for (const auto& a : PerfMeter::g_displayAdapters) {
    Json::Value j;
    j["name"] = to_narrow(a.DeviceName().c_str());
    j["available"] = a.IsAvailable();
    j["nodes"] = a.NodeCount();
    j["segments"] = a.SegmentCount();
    j["dedicated_video"] = Json::UInt64(a.DedicatedVideoMemory());
    j["dedicated_system"] = Json::UInt64(a.DedicatedSystemMemory());
    j["shared_system"] = Json::UInt64(a.SharedSystemMemory());
    out["adapters"].append(j);
  }
  if (argc >= 3) {
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const DWORD access = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 16));
    HANDLE process = OpenProcess(access, FALSE, pid);
    uint64_t running = 0, processMemory = 0, adapterMemory = 0;
    Json::Value& q = out["query"];
    q["results"] = Json::Value(Json::arrayValue);
    for (auto& a : PerfMeter::g_displayAdapters)
      q["results"].append(a.QueryProcessStatistics(process, running, processMemory, adapterMemory));
    q["running"] = Json::UInt64(running);
    q["process_memory"] = Json::UInt64(processMemory);
    q["adapter_memory"] = Json::UInt64(adapterMemory);
    if (process) CloseHandle(process);
  }
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  std::printf("%s\n", Json::writeString(b, out).c_str());
  std::fflush(stdout);
  return 0;
}
