// A telemetry event handed to the event manager until the client has kept its record
// (event hub, telemetry consumer, client, one durable file) next to its floor: the same
// record written durably the plainest way (a file written, flushed and moved into place).
// Built a second time with KQ_BENCH_UPLOAD: the machine names an upload URL on a loopback
// server, so the client's upload reads, sends and deletes the records meanwhile.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#ifdef KQ_BENCH_UPLOAD
#include "kq/testing/net/http_server.h"
#endif
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"

// A 32-bit program, as the service is: it finds the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

constexpr uint32_t kProductCode = 154 | 0x40000000;
const std::vector<uint8_t> kPayload(200, 0x5A);
// Both fill a folder of their own with as many files: the machine finds a new file's name
// by reading its folder, so a fuller folder costs more.
constexpr int kEvents = 400;

struct Pipeline {
  Pipeline() : machine(image()) {
    tyk::standalone::GetPluginManager()->Register(
        std::make_shared<tyk::standalone::Paths>(L"Software\\Zentu Software\\Kilnquest"));
    tyk::standalone::EventManager::Instance()->Init();
  }
  ~Pipeline() { tyk::standalone::EventManager::Instance()->Uninit(); }

  Json::Value image() {
    Json::Value image = kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\SysWOW64",
        "names": ["tykloader", "tykjournal", "tykeventhub", "tykeventsink", "tykreport"]}]})");
#ifdef KQ_BENCH_UPLOAD
    server.route("/records", kq::testing::net::Reply::text(200, ""));
    image["telemetry"]["upload_url"] = server.url("/records");
#endif
    return image;
  }
#ifdef KQ_BENCH_UPLOAD
  kq::testing::net::HttpServer server;
#endif
  kq::testing::TempMachine machine;
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

void BM_TelemetryEventKept(benchmark::State& state) {
  pipeline();
  for (auto _ : state) {
    std::shared_ptr<tyk::event_manager::IEvent> event;
    tyk::event_manager::detail::acquire_event_manager_module(event, kProductCode, 42, 1);
    event->SetPayload(-1, 1, kPayload);
    if (!tyk::standalone::EventManager::Instance()->sendEventSafe(event))
      return state.SkipWithError("the event was not sent");
  }
}
BENCHMARK(BM_TelemetryEventKept)->UseRealTime()->Iterations(kEvents);

void BM_TelemetryFloor_DurableFile(benchmark::State& state) {
  pipeline();
  const std::wstring folder = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\floor";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string content(420, 'r');  // about a record's size
  uint64_t n = 0;
  for (auto _ : state) {
    std::wstring temporary = folder + L"\\record.tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
    MoveFileExW(temporary.c_str(), (folder + L"\\" + std::to_wstring(++n) + L".json").c_str(), MOVEFILE_WRITE_THROUGH);
  }
}
BENCHMARK(BM_TelemetryFloor_DurableFile)->UseRealTime()->Iterations(kEvents);

}  // namespace

BENCHMARK_MAIN();
