// The transports next to bare libcurl: a large loopback download into a stream that
// drops what it gets (against a no-op write callback on a plain easy handle) through the
// libcurl transport, the HTTP client over the asynchronous WinHTTP transport and the
// synchronous WinHTTP transport; and 200 small GETs each passing the previous result's
// hint (against one reused easy handle). The downloads report how much the process's
// resident memory grew: the body is streamed, so the growth does not follow its size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <string>

#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "net/curl_message_handler.h"
#include "net/http_client.h"
#include "net/winhttp_message_handler.h"

namespace {

using namespace kq::testing::net;
using namespace tyk::net;

constexpr int kSmallGets = 200;

// One machine for the process, with the task core the transport asks about cancellation.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})"));
}

// The one server of the process: a generated body of any size, and a small answer.
HttpServer& server() {
  static HttpServer* made = [] {
    auto* s = new HttpServer();
    s->route("/small", Reply::text(200, "a small answer of some forty bytes......"));
    return s;
  }();
  return *made;
}

std::string route_of_size(int64_t size) {
  const std::string path = "/bytes/" + std::to_string(size);
  Reply reply;
  reply.generated_size = static_cast<uint64_t>(size);
  reply.piece_size = 256 * 1024;
  server().route(path, reply);
  return server().url(path);
}

// Resident memory of the process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class CountingSink : public IOutputStream {
 public:
  void Write(const void*, uint64_t size) override { received += size; }
  int64_t GetSize() override { return 0; }
  uint64_t received = 0;
};

std::shared_ptr<HttpRequest> get(const std::string& url, std::shared_ptr<IOutputStream> sink) {
  auto request = std::make_shared<HttpRequest>();
  CrackUrl(url, request->url);
  request->method = HttpMethod::Get;
  request->responseBody = std::move(sink);
  return request;
}

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

CURL* floor_handle() {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &drop);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  return handle;
}

// Downloads of the benchmark's size through `perform(request)`, which gives the status.
template <class Perform>
void measure_download(benchmark::State& state, Perform&& perform) {
  ensure_machine();
  const std::string url = route_of_size(state.range(0));
  const long before = resident_kib();
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    if (perform(get(url, sink)) != 200 || sink->received != uint64_t(state.range(0)))
      state.SkipWithError("download failed");
  }
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Download(benchmark::State& state) {
  CurlMessageHandler handler;
  measure_download(state, [&](const std::shared_ptr<HttpRequest>& r) { return handler.Perform(r, {}).status; });
}
BENCHMARK(BM_Download)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WinHttpClientDownload(benchmark::State& state) {
  ensure_machine();  // ahead of the client's task container
  HttpClient client;
  measure_download(state, [&](const std::shared_ptr<HttpRequest>& r) { return client.PerformAsync(r)->get().status; });
}
BENCHMARK(BM_WinHttpClientDownload)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WinHttpSyncDownload(benchmark::State& state) {
  WinHttpSyncMessageHandler handler;
  measure_download(state, [&](const std::shared_ptr<HttpRequest>& r) { return handler.Perform(r, {}).status; });
}
BENCHMARK(BM_WinHttpSyncDownload)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadFloor(benchmark::State& state) {
  ensure_machine();
  const std::string url = route_of_size(state.range(0));
  CURL* handle = floor_handle();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  const long before = resident_kib();
  for (auto _ : state)
    if (curl_easy_perform(handle) != CURLE_OK) state.SkipWithError("download failed");
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  curl_easy_cleanup(handle);
}
BENCHMARK(BM_DownloadFloor)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGetsWithHint(benchmark::State& state) {
  ensure_machine();
  const std::string url = server().url("/small");
  CurlMessageHandler handler;
  for (auto _ : state) {
    std::shared_ptr<HttpMessageHandlerHint> hint;
    for (int i = 0; i < kSmallGets; ++i) hint = handler.Perform(get(url, std::make_shared<CountingSink>()), hint).hint;
  }
}
BENCHMARK(BM_SmallGetsWithHint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGetsFloor(benchmark::State& state) {
  ensure_machine();
  const std::string url = server().url("/small");
  for (auto _ : state) {
    CURL* handle = floor_handle();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    for (int i = 0; i < kSmallGets; ++i) curl_easy_perform(handle);
    curl_easy_cleanup(handle);
  }
}
BENCHMARK(BM_SmallGetsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
