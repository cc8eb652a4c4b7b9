// A telemetry event handed to the event manager until the client has kept its record
// (event hub, telemetry consumer, client, one durable file) next to its floor: the same
// record written durably the plainest way (a file written, flushed and moved into place).
// Built a second time with KQ_BENCH_UPLOAD: the machine names an upload URL on a loopback
// server, so the client's upload reads, sends and deletes the records meanwhile; that
// build also measures an upload round (records waiting in the folder until all were
// answered and deleted) next to its floor: the same files read, joined into the same
// requests, POSTed with bare libcurl and deleted, on the benchmark's thread.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#ifdef KQ_BENCH_UPLOAD
#include <curl/curl.h>

#include <algorithm>
#include <cwchar>
#include <thread>

#include "kq/testing/arrivals.h"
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
    server.route("/records", [this](const kq::testing::net::Request& request) {
      for (size_t at = request.body.find("\"sequence\""); at != std::string::npos;
           at = request.body.find("\"sequence\"", at + 1))
        arrived.add(1);
      return kq::testing::net::Reply::text(200, "");
    });
    image["telemetry"]["upload_url"] = server.url("/records");
#endif
    return image;
  }
#ifdef KQ_BENCH_UPLOAD
  kq::testing::Arrivals<int> arrived;  // one a record the server took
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

#ifdef KQ_BENCH_UPLOAD
// A client of its own, made over records of an earlier run; the records as the client
// keeps them.
const std::wstring kClientFolder = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\upload_bench";
const std::wstring kRecordFolder = kClientFolder + L"\\events";
constexpr int kRoundRecords = 300;  // three requests
constexpr size_t kBatch = 100;

// The records' file names, oldest first.
std::vector<std::wstring> record_names() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((kRecordFolder + L"\\*.json").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.push_back(data.cFileName);
  while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves kRoundRecords records in the folder, written plainly (the round reads them only).
void fill_folder() {
  static uint64_t sequence = 0;
  CreateDirectoryW(kClientFolder.c_str(), nullptr);
  CreateDirectoryW(kRecordFolder.c_str(), nullptr);
  for (int i = 0; i < kRoundRecords; ++i) {
    wchar_t name[32];
    std::swprintf(name, 32, L"%010llu.json", static_cast<unsigned long long>(++sequence));
    const std::string record =
        R"({"category":42,"client_id":"0123456789abcdef","payload":{"base64":")" + std::string(268, 'W') +
        R"(","format":-1,"format_version":1,"size":200},"product":{"build":118,"code":1073741978,)"
        R"("hardware_id":"","installation_guid":"","subcode":0,"version":"1.4.2"},"sequence":)" +
        std::to_string(sequence) + R"(,"time":"2026-12-14T19:00:00Z","type":1})" + "\n";
    HANDLE file =
        CreateFileW((kRecordFolder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
  }
}

void BM_TelemetryUploadRound(benchmark::State& state) {
  Pipeline& p = pipeline();
  tyk::dorvak_client::IDorvakClientModule* module = tyk::dorvak_client::detail::get_client_module();
  module->GetConfiguration()->SetOptions(module->GetConfiguration()->GetOptions());  // a configured program
  std::shared_ptr<tyk::dorvak_client::IDorvakClient> client;
  for (auto _ : state) {
    state.PauseTiming();
    client.reset();  // filled while no client uploads from the folder
    fill_folder();
    const size_t before = p.arrived.size();
    state.ResumeTiming();
    client = module->CreateClient(kClientFolder);  // a configured program's client starts a round
    if (!p.arrived.wait_for(before + kRoundRecords)) return state.SkipWithError("the records did not arrive");
    while (!record_names().empty()) std::this_thread::yield();  // the last request's deletes
  }
}
BENCHMARK(BM_TelemetryUploadRound)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

size_t no_answer(char*, size_t size, size_t count, void*) { return size * count; }

void BM_TelemetryUploadFloor_BareCurl(benchmark::State& state) {
  Pipeline& p = pipeline();
  const std::string url = p.server.url("/records");
  for (auto _ : state) {
    state.PauseTiming();
    fill_folder();
    state.ResumeTiming();
    for (std::vector<std::wstring> names = record_names(); !names.empty(); names = record_names()) {
      names.resize(std::min(names.size(), kBatch));
      std::string body = R"({"records":[)";
      for (const std::wstring& name : names) {
        HANDLE file = CreateFileW((kRecordFolder + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        char buffer[4096];
        DWORD read = 0;
        ReadFile(file, buffer, sizeof buffer, &read, nullptr);
        CloseHandle(file);
        if (body.back() != '[') body += ',';
        body.append(buffer, read > 0 && buffer[read - 1] == '\n' ? read - 1 : read);
      }
      body += "]}";
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, no_answer);
      long status = 0;
      if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      if (status != 200) return state.SkipWithError("the server did not take the records");
      for (const std::wstring& name : names) DeleteFileW((kRecordFolder + L"\\" + name).c_str());
    }
  }
}
BENCHMARK(BM_TelemetryUploadFloor_BareCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
#endif

}  // namespace

BENCHMARK_MAIN();
