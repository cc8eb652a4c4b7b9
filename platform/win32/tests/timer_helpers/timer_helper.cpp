// Runs the timer queue in a process that has no descriptor free when its timer service
// starts (none for the standby's kernel timer): a callback that runs long, another timer
// due meanwhile (the standby's to fire), then 2 s idle. Prints a JSON line:
// {"descriptors_left": false, "fired_meanwhile": true, "idle_cpu_ms": N}.
// Exit status: 0 done, 3 a call failed.
#include <windows.h>

#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Slow {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool fired_meanwhile = false;
};

void CALLBACK slow(PVOID context, BOOLEAN) {
  auto* s = static_cast<Slow*>(context);
  SetEvent(s->entered);
  s->fired_meanwhile = WaitForSingleObject(s->other, 20000) == WAIT_OBJECT_0;
  SetEvent(s->done);
}

void CALLBACK other(PVOID context, BOOLEAN) { SetEvent(static_cast<Slow*>(context)->other); }

int64_t cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int failed(const char* what) {
  std::fprintf(stderr, "kq_timer_helper: %s failed (%lu)\n", what, static_cast<unsigned long>(GetLastError()));
  return 3;
}

}  // namespace

int main() {
  Slow s;
  if (!s.entered || !s.other || !s.done) return failed("CreateEventW");
  GetTickCount64();  // the machine's clock is mapped before the descriptors go
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur > 256) limit.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &limit);
  while (dup(STDERR_FILENO) >= 0) {
  }
  const int left = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (left >= 0) close(left);

  HANDLE queue = CreateTimerQueue();
  HANDLE long_one = nullptr, meanwhile = nullptr;
  if (!queue || !CreateTimerQueueTimer(&long_one, queue, slow, &s, 0, 0, 0)) return failed("CreateTimerQueueTimer");
  if (WaitForSingleObject(s.entered, 20000) != WAIT_OBJECT_0) return failed("the long callback's start");
  if (!CreateTimerQueueTimer(&meanwhile, queue, other, &s, 50, 0, 0)) return failed("CreateTimerQueueTimer");
  if (WaitForSingleObject(s.done, 30000) != WAIT_OBJECT_0) return failed("the long callback's end");

  const int64_t before = cpu_ns();
  Sleep(2000);
  const int64_t idle = cpu_ns() - before;
  std::printf("{\"descriptors_left\": %s, \"fired_meanwhile\": %s, \"idle_cpu_ms\": %lld}\n", left >= 0 ? "true" : "false",
              s.fired_meanwhile ? "true" : "false", static_cast<long long>(idle / 1000000));
  std::fflush(stdout);
  return 0;
}
