// The crash guard's cost on the ordinary path: a thrown and caught tyk::exceptions::error
// passes the guard's vectored handler (which decides not to dump), next to the same throw
// with no guard installed; and one resource check of the process watcher in a process of
// 100 threads, next to reading the same counters straight from /proc.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <kq_clock.h>
#include <windows.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/process_monitor.h"
#include "crashguard/process_watcher.h"
#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"

namespace {

void throw_and_catch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw tyk::exceptions::error(5, "recoverable");
    } catch (const tyk::exceptions::error& e) {
      benchmark::DoNotOptimize(e.code());
    }
  }
}

void BM_ErrorThrowWithGuard(benchmark::State& state) {
  CreateDirectoryW(L"C:\\ProgramData\\Dumps", nullptr);
  tyk::crashguard::CrashGuardModule guard;
  guard.Install(L"C:\\ProgramData\\Dumps", tyk::crashguard::kInstallVectored, 3);
  throw_and_catch(state);
  guard.Uninstall();
}
BENCHMARK(BM_ErrorThrowWithGuard);

// Floor: the same throw, nothing installed.
void BM_ErrorThrowWithoutGuard(benchmark::State& state) { throw_and_catch(state); }
BENCHMARK(BM_ErrorThrowWithoutGuard);

// 100 threads that wait for the end of the benchmark.
class Threads {
 public:
  Threads() : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    for (int i = 0; i < 99; ++i) threads_.emplace_back([this] { WaitForSingleObject(release_, INFINITE); });
  }
  ~Threads() {
    SetEvent(release_);
    for (auto& thread : threads_) thread.join();
    CloseHandle(release_);
  }

 private:
  HANDLE release_;
  std::vector<std::thread> threads_;
};

void BM_WatcherResourceCheck(benchmark::State& state) {
  Threads threads;
  tyk::crashguard::CrashGuardModule guard;
  auto controller = std::make_shared<tyk::crashguard::detail::ProcessWatcherController>(&guard);
  tyk::crashguard::ProcessMonitor monitor(&guard, controller);
  for (auto _ : state) {
    // A second on, as a real check always is: every sample is taken.
    state.PauseTiming();
    kq_clock_advance(1000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(monitor.CheckResources(0));
  }
}
BENCHMARK(BM_WatcherResourceCheck)->Unit(benchmark::kMicrosecond);

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Floor: the same counters read straight from /proc: system and process times, memory
// and thread count, open descriptors, the disk's times.
void BM_ProcCountersFloor(benchmark::State& state) {
  Threads threads;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_file("/proc/stat"));
    benchmark::DoNotOptimize(read_file("/proc/self/stat"));
    benchmark::DoNotOptimize(read_file("/proc/self/status"));
    benchmark::DoNotOptimize(read_file("/proc/diskstats"));
    int descriptors = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
      while (readdir(folder)) ++descriptors;
      closedir(folder);
    }
    benchmark::DoNotOptimize(descriptors);
  }
}
BENCHMARK(BM_ProcCountersFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kq::testing::TempMachine machine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
