// The maker's thread statistics: processor times and context switches of one thread of
// this process, read from the host's /proc (a thread id of the machine is a host thread
// id). A thread that is not this process's, or whose record cannot be read, gives a
// record marked not valid.
#include <sys/resource.h>
#include <windows.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tyk/threadstats.h"

namespace {

using tyk::threadstats::Data;

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return !text.empty();
}

// Fields 14 and 15 of the stat record (user and system time in clock ticks); the
// command name in parentheses may hold blanks, so counting starts after its ")".
bool read_times(const std::string& task, Data& data) {
  std::string stat;
  if (!read_file(task + "/stat", stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      long ticks = sysconf(_SC_CLK_TCK);
      if (ticks <= 0) return false;
      data.user_time = user * 10000000ULL / static_cast<unsigned long long>(ticks);
      data.kernel_time = system * 10000000ULL / static_cast<unsigned long long>(ticks);
      return true;
    }
  }
  return false;
}

bool read_switches(const std::string& task, Data& data) {
  std::string status;
  if (!read_file(task + "/status", status)) return false;
  bool voluntary = false, involuntary = false;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      data.voluntary_switches = std::stoull(line.substr(std::strlen("voluntary_ctxt_switches:")));
      voluntary = true;
    } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      data.involuntary_switches = std::stoull(line.substr(std::strlen("nonvoluntary_ctxt_switches:")));
      involuntary = true;
    }
  }
  return voluntary && involuntary;
}

Data take(uint32_t thread_id) {
  Data data{};
  data.thread_id = thread_id;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  data.taken_at = static_cast<uint64_t>(now.QuadPart);
  if (thread_id == 0) return data;
  // The calling thread reads its own counters without a file (finer times too).
  rusage own{};
  if (thread_id == GetCurrentThreadId() && getrusage(RUSAGE_THREAD, &own) == 0) {
    auto ticks = [](const timeval& t) { return (uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_usec)) * 10; };
    data.user_time = ticks(own.ru_utime);
    data.kernel_time = ticks(own.ru_stime);
    data.voluntary_switches = static_cast<uint64_t>(own.ru_nvcsw);
    data.involuntary_switches = static_cast<uint64_t>(own.ru_nivcsw);
    data.valid = 1;
    return data;
  }
  std::string task = "/proc/self/task/" + std::to_string(thread_id);
  try {
    data.valid = read_times(task, data) && read_switches(task, data) ? 1 : 0;
  } catch (const std::exception&) {
    data.valid = 0;
  }
  return data;
}

}  // namespace

Data tyk_threadstats_begin_thread_statistics(uint32_t thread_id) { return take(thread_id); }

Data tyk_threadstats_end_thread_statistics(uint32_t thread_id) { return take(thread_id); }
