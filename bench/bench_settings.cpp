// The settings service next to its floors: a 32-bit read through the service (the
// module's cached store, checked against the file at each read) against opening,
// reading and searching the store's file; a registry-backed read against one
// RegGetValueW; a write (the whole store replaced durably, the change logged) against
// writing the same bytes to a temporary file, syncing and renaming it; and the time from
// a write to its callback, for a write of this service and one reported by the settings
// module (the way another process's write arrives), against a plain write and a
// condition-variable hand-off to a waiting thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kq/testing/machine_test.h"
#include "standalone/settings_module.h"
#include "standalone/settings_svc.h"

// A 32-bit program of the product, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

constexpr wchar_t kPath[] = L"zecfg://usercfg/Performance/BatteryAutoACMode";

struct bench_machine {
  kq::testing::TempMachine machine{kq::testing::json(
      R"({"programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_settings.exe",
                        "target": "bench_settings"}]})")};
  std::unique_ptr<tyk::standalone::SettingsSvc> service =
      std::make_unique<tyk::standalone::SettingsSvc>(tyk::standalone::Paths(L"Software\\Zentu Software\\Kilnquest"),
                                                     L"zentu-kq");
  std::string store = machine.root() + "/drive_c/ProgramData/Zentu Software/Kilnquest/settings.json";

  bench_machine() {
    // A store of a plausible size: the performance module's and the optimisations' keys.
    for (int i = 0; i < 40; ++i) service->SetDword((L"zecfg://usercfg/Custom/Key" + std::to_wstring(i)).c_str(), i);
    service->SetDword(kPath, 1);
    service->SetString(L"registry://LocalMachine/Kilnquest/Version", L"1.4.2");
  }
};

bench_machine& machine() {
  static bench_machine* m = new bench_machine;  // lives to the process's end
  return *m;
}

std::string read_file(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

void write_durably(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".floor";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fdatasync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), (path + ".copy").c_str());
}

void BM_ServiceGetDword(benchmark::State& state) {
  auto& service = *machine().service;
  for (auto _ : state) {
    uint32_t value = 0;
    benchmark::DoNotOptimize(service.GetDword(kPath, &value));
  }
}
BENCHMARK(BM_ServiceGetDword);

void BM_ServiceGetDwordFloor(benchmark::State& state) {
  const std::string& store = machine().store;
  for (auto _ : state) {
    std::string bytes = read_file(store);
    benchmark::DoNotOptimize(std::strstr(bytes.c_str(), "\"BatteryAutoACMode\""));
  }
}
BENCHMARK(BM_ServiceGetDwordFloor);

void BM_ServiceGetRegistryString(benchmark::State& state) {
  auto& service = *machine().service;
  for (auto _ : state) {
    std::wstring value;
    benchmark::DoNotOptimize(service.GetString(L"registry://LocalMachine/Kilnquest/Version", value));
  }
}
BENCHMARK(BM_ServiceGetRegistryString);

void BM_ServiceGetRegistryStringFloor(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    wchar_t value[64];
    DWORD size = sizeof value;
    benchmark::DoNotOptimize(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Kilnquest", L"Version",
                                          RRF_RT_REG_SZ, nullptr, value, &size));
  }
}
BENCHMARK(BM_ServiceGetRegistryStringFloor);

void BM_ServiceSetDword(benchmark::State& state) {
  auto& service = *machine().service;
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(service.SetDword(kPath, ++i & 1));
}
BENCHMARK(BM_ServiceSetDword);

void BM_ServiceSetDwordFloor(benchmark::State& state) {
  const std::string& store = machine().store;
  std::string bytes = read_file(store);
  for (auto _ : state) write_durably(store, bytes);
}
BENCHMARK(BM_ServiceSetDwordFloor);

// A callback that wakes the measuring thread.
struct wake {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~wake() { CloseHandle(event); }
};

void BM_NotifyOwnWrite(benchmark::State& state) {
  auto& service = *machine().service;
  wake done;
  int32_t cookie = service.RegisterForChangeNotifications(kPath, [&] { SetEvent(done.event); });
  uint32_t i = 0;
  for (auto _ : state) {
    service.SetDword(kPath, ++i & 1);
    WaitForSingleObject(done.event, INFINITE);
  }
  service.UnregisterForChangeNotifications(cookie);
}
BENCHMARK(BM_NotifyOwnWrite);

void BM_NotifyReportedWrite(benchmark::State& state) {
  auto& service = *machine().service;
  tyk::settings::ISettingsModule* module = tyk::settings::detail::settings_module();
  wake done;
  int32_t cookie = service.RegisterForChangeNotifications(kPath, [&] { SetEvent(done.event); });
  uint32_t i = 0;
  for (auto _ : state) {
    module->SetDword(kPath, ++i & 1);
    WaitForSingleObject(done.event, INFINITE);
  }
  service.UnregisterForChangeNotifications(cookie);
}
BENCHMARK(BM_NotifyReportedWrite);

void BM_NotifyFloor(benchmark::State& state) {
  const std::string& store = machine().store;
  std::string bytes = read_file(store);
  std::mutex lock;
  std::condition_variable changed;
  uint64_t written = 0, seen = 0;
  bool stop = false;
  std::thread listener([&] {
    std::unique_lock hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stop || written != seen; });
      if (stop) return;
      seen = written;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    write_durably(store, bytes);
    std::unique_lock hold(lock);
    ++written;
    changed.notify_all();
    changed.wait(hold, [&] { return seen == written; });
  }
  {
    std::lock_guard hold(lock);
    stop = true;
  }
  changed.notify_all();
  listener.join();
}
BENCHMARK(BM_NotifyFloor);

}  // namespace

BENCHMARK_MAIN();
