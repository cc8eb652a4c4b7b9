// The connectivity probe's batch next to its floor: 20 loopback sources probed by the
// probe (name lookup, pinned transfers bound to each source, its transfer loop) next to
// the same 20 GETs from the same sources in a bare libcurl multi loop.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "tyk/framework/nevo/inet_cidr.h"
#include "tyk/framework/nevo/internet_connectivity_check_executor.h"
#include "utils/registry.h"

namespace {

constexpr int kSources = 20;
// The text the server returns for /ncc.txt; the floor compares the first body it receives with
// this text.
constexpr char kBody[] = "Network Connectivity Check";

// Built once per process through setup(). The server is a member, so it is already listening
// before the body reads its port. The body then stores the probe's host and port, writes the hosts
// file and fills the sources.
struct Setup {
  Setup() {
    server.route("/ncc.txt", kq::testing::net::Reply::text(200, kBody));
    const wchar_t* key = L"SOFTWARE\\Zentu Software\\Nevo";
    const std::wstring host = L"ncc.bench.example";
    const DWORD port = server.port();
    // Both values go to the 32-bit registry view, so they must be read from that view to be found.
    tyk::registry::set_string(HKEY_LOCAL_MACHINE, key, L"ProbeHost", host, REG_SZ, KEY_WOW64_32KEY);
    tyk::registry::set_value(HKEY_LOCAL_MACHINE, key, L"ProbePort", &port, sizeof port, REG_DWORD, KEY_WOW64_32KEY);
    const std::string hosts = "127.0.0.1 ncc.bench.example\n";
    HANDLE file = CreateFileW(L"C:\\Windows\\System32\\drivers\\etc\\hosts", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, hosts.data(), static_cast<DWORD>(hosts.size()), &written, nullptr);
    CloseHandle(file);
    for (int i = 1; i <= kSources; ++i)
      sources.push_back(tyk::nevo::parse_address(("127.0.0." + std::to_string(i)).c_str()));
  }
  // Declared first, so the temporary machine is in place before the server starts and before the
  // body's registry and file writes. It is destroyed last.
  kq::testing::TempMachine machine;
  kq::testing::net::HttpServer server;
  std::vector<ip::addr> sources;
};

Setup& setup() {
  // A function-local static, so both benchmarks share one server and the setup writes happen only
  // once.
  static Setup made;
  return made;
}

void BM_ProbeBatch20(benchmark::State& state) {
  Setup& s = setup();
  auto probe = tyk::nevo::internet_connectivity_check_executor::factory().create(nullptr, bxlog::logger_holder());
  std::vector<tyk::nevo::connectivity_e> results;
  for (auto _ : state) {
    // results is reused across iterations. A run counts as good only with one result per source
    // and INTERNET for the first.
    probe->check_internet_connectivity(results, s.sources);
    if (results.size() != s.sources.size() || results[0] != tyk::nevo::INTERNET) state.SkipWithError("probe failed");
  }
}
// Wall-clock time, because most of a batch is spent waiting on sockets rather than on the
// benchmark thread's CPU.
BENCHMARK(BM_ProbeBatch20)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl write callback. It appends size*count bytes to the string given through
// CURLOPT_WRITEDATA and returns that same count, which tells libcurl the whole chunk was taken.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Floor: the same GETs, bound to the same sources, in one multi handle.
void BM_ProbeBatch20_Floor(benchmark::State& state) {
  Setup& s = setup();
  // A literal address, so the floor does no name lookup.
  const std::string url = "http://127.0.0.1:" + std::to_string(s.server.port()) + "/ncc.txt";
  for (auto _ : state) {
    // The multi handle and every easy handle are made and freed inside the iteration, so their
    // setup is timed as well.
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    // Sized before any handle takes &bodies[i] and never resized afterwards, so those pointers
    // stay valid.
    std::vector<std::string> bodies(s.sources.size());
    for (size_t i = 0; i < s.sources.size(); ++i) {
      CURL* handle = curl_easy_init();
      const std::string source = "host!" + s.sources[i].to_string();
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_INTERFACE, source.c_str());
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bodies[i]);
      curl_multi_add_handle(multi, handle);
      handles.push_back(handle);
    }
    // Starts at 1 so the loop runs at least once. curl_multi_perform then sets it to the number of
    // transfers still going.
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      // Waits up to 1000 ms for socket activity, and only while transfers remain.
      if (running) curl_multi_wait(multi, nullptr, 0, 1000, nullptr);
    }
    // Each handle leaves the multi handle before it is cleaned up, and the multi handle is cleaned
    // last.
    for (CURL* handle : handles) {
      curl_multi_remove_handle(multi, handle);
      curl_easy_cleanup(handle);
    }
    curl_multi_cleanup(multi);
    if (bodies[0] != kBody) state.SkipWithError("floor failed");
  }
}
BENCHMARK(BM_ProbeBatch20_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
