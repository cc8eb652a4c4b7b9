#include "kq/testing/settled.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "kq/machine/services.h"

namespace kq::testing {

namespace {

struct ThreadState {
  bool asleep = false;
  long switches = -1;  // voluntary and forced together: any change means it ran
  bool operator==(const ThreadState&) const = default;
};

// Every thread of pid but `except`, by id; empty when the process is gone.
std::map<long, ThreadState> read_threads(pid_t pid, long except) {
  std::map<long, ThreadState> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return threads;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || tid == except) continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    if (!status) continue;  // ended since the listing
    ThreadState state;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) {
        size_t at = line.find_first_not_of(" \t", 6);
        char s = at == std::string::npos ? '?' : line[at];
        // Sleeping or stopped; an ending thread (zombie, dead) does nothing more either.
        state.asleep = s == 'S' || s == 'T' || s == 't' || s == 'Z' || s == 'X';
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                 line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        state.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    threads[tid] = state;
  }
  closedir(dir);
  return threads;
}

bool all_asleep(const std::map<long, ThreadState>& threads) {
  for (const auto& [tid, state] : threads)
    if (!state.asleep) return false;
  return true;
}

}  // namespace

bool quiescent(pid_t pid) {
  const bool self = pid == 0 || pid == getpid();
  const pid_t target = self ? getpid() : pid;
  const long except = self ? static_cast<long>(gettid()) : -1;
  auto before = read_threads(target, except);
  if (before.empty() && !self) return false;
  if (!all_asleep(before)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return read_threads(target, except) == before;
}

bool settled(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string proc = "/proc/" + std::to_string(pid == 0 ? getpid() : pid);
  for (;;) {
    if (quiescent(pid)) return true;
    if (access(proc.c_str(), F_OK) != 0) return false;  // gone: it will never settle
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool service_settled(std::wstring_view name, std::chrono::milliseconds bound) {
  auto service = kq::machine::query_service(name);
  return service && service->pid && settled(static_cast<pid_t>(service->pid), bound);
}

bool service_alive(std::wstring_view name) {
  auto service = kq::machine::query_service(name);
  return service && service->state != kq::machine::kServiceStopped && service->pid &&
         access(("/proc/" + std::to_string(service->pid)).c_str(), F_OK) == 0;
}

}  // namespace kq::testing
