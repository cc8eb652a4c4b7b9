// The registers of every thread of a process, for a minidump (thread_context.h).
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "futex.h"
#include "thread_context.h"

namespace kq::win32 {

namespace {

// The signal a thread of this process is asked for its registers by.
int context_signal() { return SIGRTMAX - 2; }

// How long the threads have to answer, together.
constexpr int64_t kAnswerNs = 500'000'000;

struct Request {
  pid_t tid = 0;
  std::atomic<uint32_t> answered{0};
  CONTEXT context{};
};

// The live requests. A request names its slot by index, and a thread answers only a live
// request of this table made for it: the signal's value is whatever its sender put there,
// and any process of the same user can queue one, so it is never taken for a pointer.
constexpr int kSlots = 1024;
std::atomic<Request*> g_slots[kSlots];
// One dump at a time asks; the slots are its own meanwhile.
std::mutex g_asking;

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void on_request(int, siginfo_t* info, void* raw) {
  // Only this process asks, and only the thread it names answers.
  if (info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
  const int slot = info->si_value.sival_int;
  if (slot < 0 || slot >= kSlots) return;
  // Taken out of the table while it is written: the asker, giving up, finds it gone and
  // waits for the answer before it frees the request.
  Request* request = g_slots[slot].exchange(nullptr, std::memory_order_acq_rel);
  if (!request) return;
  if (request->tid != own_tid()) {
    Request* none = nullptr;
    g_slots[slot].compare_exchange_strong(none, request, std::memory_order_acq_rel);
    return;
  }
  const int saved = errno;
  to_context(*static_cast<const ucontext_t*>(raw), request->context);
  request->answered.store(1, std::memory_order_release);
  futex::wake_all(&request->answered);
  errno = saved;
}

void answer_requests() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_request;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(context_signal(), &action, nullptr);
  });
}

// The signal's default action ends the process, and any process of the same user may
// send it: its handler is in place from the library's load on, before any dump asks.
[[maybe_unused]] const bool g_answering = (answer_requests(), true);

std::string task_file(pid_t pid, pid_t tid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
}

bool blocks_signal(pid_t pid, pid_t tid, int signal) {
  std::ifstream status(task_file(pid, tid, "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1;
  return true;
}

enum class Seen { waiting, running, unknown };

// A thread waiting in the kernel shows its stack and instruction pointers: "<call> <six
// arguments> <sp> <pc>", or "-1 <sp> <pc>"; a running one shows "running". Nothing is
// shown of a thread that is gone, or where the host refuses.
Seen from_proc(pid_t pid, pid_t tid, CONTEXT& ctx) {
  std::ifstream in(task_file(pid, tid, "syscall"));
  std::string line;
  if (!std::getline(in, line)) return Seen::unknown;
  if (line.rfind("running", 0) == 0) return Seen::running;
  std::istringstream words(line);
  std::string word, sp, pc;
  int count = 0;
  while (words >> word) {
    sp = pc;
    pc = word;
    ++count;
  }
  if (count < 3) return Seen::unknown;
  ctx = {};
  ctx.ContextFlags = CONTEXT_CONTROL;
  ctx.Rsp = std::strtoull(sp.c_str(), nullptr, 16);
  ctx.Rip = std::strtoull(pc.c_str(), nullptr, 16);
  ctx.SegCs = 0x33;
  ctx.SegSs = 0x2B;
  return ctx.Rsp && ctx.Rip ? Seen::waiting : Seen::unknown;
}

std::vector<pid_t> task_ids(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return ids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ids.push_back(std::atoi(entry->d_name));
  closedir(dir);
  return ids;
}

}  // namespace

std::vector<ThreadContext> thread_contexts(pid_t pid) {
  const bool self = pid == getpid();
  const pid_t me = own_tid();
  std::unique_lock<std::mutex> asking;
  if (self) {
    answer_requests();
    asking = std::unique_lock(g_asking);
  }
  std::vector<ThreadContext> threads;
  std::vector<std::unique_ptr<Request>> requests;
  for (pid_t tid : task_ids(pid)) {
    if (self && tid == me) continue;
    threads.push_back({static_cast<DWORD>(tid), false, {}});
    std::unique_ptr<Request> request;
    const int slot = static_cast<int>(requests.size());
    if (self && slot < kSlots && !blocks_signal(pid, tid, context_signal())) {
      request = std::make_unique<Request>();
      request->tid = tid;
      g_slots[slot].store(request.get(), std::memory_order_release);
      siginfo_t info{};
      info.si_signo = context_signal();
      info.si_code = SI_QUEUE;
      info.si_pid = getpid();
      info.si_uid = getuid();
      info.si_value.sival_int = slot;
      if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, context_signal(), &info) != 0) {
        g_slots[slot].store(nullptr, std::memory_order_release);
        request.reset();
      }
    }
    requests.push_back(std::move(request));
  }
  const int64_t deadline_ns = futex::now_ns(CLOCK_MONOTONIC) + kAnswerNs;
  const timespec deadline = futex::to_timespec(deadline_ns);
  for (size_t i = 0; i < threads.size(); ++i) {
    ThreadContext& thread = threads[i];
    if (Request* request = requests[i].get()) {
      while (!request->answered.load(std::memory_order_acquire) && futex::now_ns(CLOCK_MONOTONIC) < deadline_ns)
        futex::wait(&request->answered, 0, &deadline);
      // Taken back out of the table, nobody answers it any more. Out of it already, a
      // thread holds it for a moment: it answers, or puts it back.
      while (!request->answered.load(std::memory_order_acquire) &&
             !g_slots[i].exchange(nullptr, std::memory_order_acq_rel))
        sched_yield();
      if (request->answered.load(std::memory_order_acquire)) {
        thread.context = request->context;
        thread.known = true;
        continue;
      }
    }
    // A thread that runs (with the signal blocked while it starts, say) shows its
    // pointers once it waits: it is looked at again until the deadline.
    Seen seen;
    while ((seen = from_proc(pid, static_cast<pid_t>(thread.tid), thread.context)) == Seen::running &&
           futex::now_ns(CLOCK_MONOTONIC) < deadline_ns)
      usleep(1000);
    thread.known = seen == Seen::waiting;
  }
  return threads;
}

}  // namespace kq::win32
