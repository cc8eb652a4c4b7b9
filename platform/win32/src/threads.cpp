#include "threads.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "clock.h"
#include "futex.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::win32 {

namespace {

constexpr DWORD kTlsInline = 64;
constexpr DWORD kTlsSlots = 64 + 1024;
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Every thread the stand-in knows, by host thread id.
struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, ThreadState*> threads;
  std::bitset<kTlsSlots> tls_used;
};

Registry& registry() {
  static Registry* r = new Registry;  // threads end after static destruction
  return *r;
}

int64_t rusage_100ns(const timeval& tv) { return (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec) * 10; }

// CPU times of a live thread of this process from /proc (clock ticks).
bool proc_times(uint32_t tid, int64_t* kernel, int64_t* user) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  // Fields after the command: state is field 3, utime 14, stime 15.
  size_t pos = close + 2;
  for (int field = 3; field < 14 && pos != std::string::npos; ++field) pos = s.find(' ', pos) + 1;
  if (pos == std::string::npos || pos == 0) return false;
  char* end = nullptr;
  long long ut = std::strtoll(s.c_str() + pos, &end, 10);
  long long st = std::strtoll(end, nullptr, 10);
  static const long hz = sysconf(_SC_CLK_TCK);
  *user = ut * 10000000LL / hz;
  *kernel = st * 10000000LL / hz;
  return true;
}

std::shared_ptr<Thread> thread_of(HANDLE h, DWORD need) {
  auto t = handle_get_as<Thread>(h);
  if (!t) return fail(ERROR_INVALID_HANDLE, std::shared_ptr<Thread>());
  if (need && h != kCurrentThread && !(handle_access(h) & need)) return fail(ERROR_ACCESS_DENIED, std::shared_ptr<Thread>());
  return t;
}

// The thread information classes kept: I/O priority (22) and page priority (24).
NTSTATUS thread_information(HANDLE h, ULONG klass, PVOID info, ULONG length, std::shared_ptr<Thread>* keep,
                            std::atomic<ULONG>** field) {
  auto t = *keep = handle_get_as<Thread>(h);
  if (!t) return static_cast<NTSTATUS>(0xC0000008L);  // STATUS_INVALID_HANDLE
  if (klass != 22 && klass != 24) return static_cast<NTSTATUS>(0xC0000003L);  // STATUS_INVALID_INFO_CLASS
  if (!info || length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  *field = klass == 22 ? &t->io_priority : &t->page_priority;
  return STATUS_SUCCESS;
}

const bool g_pseudo_registered = [] {
  register_pseudo_handle(kCurrentThread, [] { return std::static_pointer_cast<Object>(current_thread_object()); });
  return true;
}();

struct StartArgs {
  std::shared_ptr<Thread> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID param;
};

void* thread_main(void* p) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
  ThreadState& ts = this_thread();  // made first, so torn down last
  std::shared_ptr<Thread> t = args->thread;
  {
    std::lock_guard lock(registry().mu);
    ts.object = t;
  }
  t->set_tid(ts.tid);
  for (uint32_t c; (c = t->suspend_count.load(std::memory_order_acquire)) != 0;) futex::wait(&t->suspend_count, c, nullptr);
  LPTHREAD_START_ROUTINE routine = args->routine;
  LPVOID param = args->param;
  args.reset();
  t->pending_exit_code.store(routine(param), std::memory_order_release);
  return nullptr;
}

}  // namespace

Thread::Thread() { creation_time = clock::system_time(); }

uint32_t Thread::tid() const {
  uint32_t v;
  while ((v = tid_.load(std::memory_order_acquire)) == 0)
    futex::wait(const_cast<std::atomic<uint32_t>*>(&tid_), 0, nullptr);
  return v;
}

void Thread::set_tid(uint32_t tid) {
  tid_.store(tid, std::memory_order_release);
  futex::wake_all(&tid_);
}

ThreadState::ThreadState() : tid(current_tid()) {
  local.word = &local_word;
  cv.mode = Waiter::Mode::bump;
  std::lock_guard lock(registry().mu);
  registry().threads[tid] = this;
}

ThreadState::~ThreadState() {
  // Mutexes still owned are abandoned: their next owner learns it from its wait.
  std::vector<std::shared_ptr<Mutex>> owned_now;
  {
    std::lock_guard lock(wait_lock());
    owned_now.swap(owned);
    for (auto& m : owned_now) m->abandon_locked(tid);
  }
  owned_now.clear();
  shared_lease.reset();

  std::shared_ptr<Thread> t;
  {
    std::lock_guard lock(registry().mu);
    registry().threads.erase(tid);
    t = std::move(object);
  }
  if (io_cancel_fd >= 0) ::close(io_cancel_fd);  // out of CancelSynchronousIo's reach now
  if (t) {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    {
      std::lock_guard lock(t->mu);
      t->exit_time = clock::system_time();
      t->kernel_time = rusage_100ns(ru.ru_stime);
      t->user_time = rusage_100ns(ru.ru_utime);
    }
    std::lock_guard lock(wait_lock());
    t->exit_code = t->pending_exit_code.load(std::memory_order_acquire);
    t->exited_ = true;
    wake_waiters(*t);
  }
}

SyncIo::SyncIo() : ts_(this_thread()) {
  std::lock_guard lock(ts_.io_mu);
  if (ts_.io_cancel_fd < 0) ts_.io_cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ts_.io_cancel_fd < 0) return;  // no cancel for this call: CancelSynchronousIo finds none
  // A cancel that came after the previous call ended is not for this one.
  uint64_t stale;
  while (read(ts_.io_cancel_fd, &stale, sizeof stale) > 0) {
  }
  ts_.in_io = true;
}

SyncIo::~SyncIo() {
  // A cancel that comes from here on stays in the eventfd until the next call drains it.
  std::lock_guard lock(ts_.io_mu);
  ts_.in_io = false;
}

bool SyncIo::wait(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {ts_.io_cancel_fd, POLLIN, 0}};
  int r;
  do r = poll(fds, ts_.io_cancel_fd < 0 ? 1 : 2, -1);
  while (r < 0 && errno == EINTR);
  // The cancel is left in the eventfd: every later wait of this call aborts too.
  if (r > 0 && fds[1].revents) return fail(ERROR_OPERATION_ABORTED) != FALSE;
  return true;
}

ThreadState& this_thread() {
  thread_local ThreadState state;
  return state;
}

bool queue_apc(uint32_t tid, const Thread* object, std::function<void()> call) {
  std::lock_guard reg(registry().mu);
  auto it = registry().threads.find(tid);
  if (it == registry().threads.end()) return false;
  ThreadState& ts = *it->second;
  if (object && ts.object.get() != object) return false;  // the id went to a newer thread
  std::lock_guard lock(wait_lock());
  ts.apcs.push_back(std::move(call));
  if (ts.alertable) wake(ts.alertable);
  return true;
}

bool run_apcs() {
  ThreadState& ts = this_thread();
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard lock(wait_lock());
    calls.swap(ts.apcs);
  }
  for (auto& call : calls) call();
  return !calls.empty();
}

std::shared_ptr<Thread> current_thread_object() {
  ThreadState& ts = this_thread();
  std::lock_guard lock(registry().mu);
  if (!ts.object) {
    ts.object = std::make_shared<Thread>();
    ts.object->set_tid(ts.tid);
  }
  return ts.object;
}

void note_owned(std::shared_ptr<Mutex> m) { this_thread().owned.push_back(std::move(m)); }

std::shared_ptr<Mutex> note_released(Mutex* m) {
  auto& owned = this_thread().owned;
  for (auto it = owned.begin(); it != owned.end(); ++it)
    if (it->get() == m) {
      auto keep = std::move(*it);
      owned.erase(it);
      return keep;
    }
  return nullptr;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD id) {
  if (!start) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  auto t = std::make_shared<Thread>();
  if (flags & CREATE_SUSPENDED) t->suspend_count.store(1, std::memory_order_relaxed);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack) pthread_attr_setstacksize(&attr, std::max<size_t>(stack, PTHREAD_STACK_MIN));
  auto* args = new StartArgs{t, start, param};
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, thread_main, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    return fail(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(rc), static_cast<HANDLE>(nullptr));
  }
  HANDLE h = handle_insert(t, THREAD_ALL_ACCESS, sa && sa->bInheritHandle);
  if (id) *id = t->tid();
  SetLastError(ERROR_SUCCESS);
  return h;
}

DWORD WINAPI ResumeThread(HANDLE h) {
  // The first thread of a child process started suspended is held in that process.
  auto obj = handle_get(h);
  if (auto* r = dynamic_cast<Resumable*>(obj.get())) return r->resume();
  auto t = thread_of(h, THREAD_SUSPEND_RESUME);
  if (!t) return static_cast<DWORD>(-1);
  uint32_t c = t->suspend_count.load(std::memory_order_acquire);
  while (c != 0 && !t->suspend_count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
  }
  if (c == 1) futex::wake_all(&t->suspend_count);
  return c;
}

void WINAPI ExitThread(DWORD code) {
  current_thread_object()->pending_exit_code.store(code, std::memory_order_release);
  pthread_exit(nullptr);
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION);
  if (!t) return FALSE;
  if (!code) return fail(ERROR_NOACCESS);
  std::lock_guard lock(wait_lock());
  *code = t->exit_code;
  return TRUE;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC function, HANDLE h, ULONG_PTR data) {
  if (!function) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
  auto t = thread_of(h, THREAD_SET_CONTEXT);
  if (!t) return 0;
  const Thread* object = h == kCurrentThread ? nullptr : t.get();
  if (!queue_apc(t->tid(), object, [function, data] { function(data); })) return fail(ERROR_INVALID_HANDLE, DWORD{0});
  return 1;
}

DWORD WINAPI GetCurrentThreadId(void) { return current_tid(); }
HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

HANDLE WINAPI OpenThread(DWORD access, BOOL inherit, DWORD tid) {
  std::shared_ptr<Thread> t;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().threads.find(tid);
    if (it != registry().threads.end()) {
      ThreadState* ts = it->second;
      if (!ts->object) {
        ts->object = std::make_shared<Thread>();
        ts->object->set_tid(tid);
      }
      t = ts->object;
    }
  }
  if (!t) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  SetLastError(ERROR_SUCCESS);
  return handle_insert(t, access, inherit != FALSE);
}

BOOL WINAPI CancelSynchronousIo(HANDLE h) {
  auto t = thread_of(h, THREAD_TERMINATE);
  if (!t) return FALSE;
  uint32_t tid = t->tid();
  std::lock_guard lock(registry().mu);
  auto it = registry().threads.find(tid);
  if (it == registry().threads.end() || it->second->object != t) return fail(ERROR_NOT_FOUND);
  ThreadState& ts = *it->second;
  std::lock_guard io(ts.io_mu);
  if (!ts.in_io) return fail(ERROR_NOT_FOUND);
  uint64_t one = 1;
  (void)!write(ts.io_cancel_fd, &one, sizeof one);
  return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE h) {
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION);
  return t ? t->tid() : 0;
}

BOOL WINAPI SetThreadPriority(HANDLE h, int priority) {
  auto t = thread_of(h, THREAD_SET_LIMITED_INFORMATION | THREAD_SET_INFORMATION);
  if (!t) return FALSE;
  if (priority == THREAD_MODE_BACKGROUND_BEGIN || priority == THREAD_MODE_BACKGROUND_END) {
    // Background mode applies only to the calling thread, and only once.
    if (t != current_thread_object()) return fail(ERROR_INVALID_PARAMETER);
    bool begin = priority == THREAD_MODE_BACKGROUND_BEGIN;
    if (t->background.exchange(begin) == begin) return fail(begin ? ERROR_PROCESS_MODE_ALREADY_BACKGROUND : ERROR_PROCESS_MODE_NOT_BACKGROUND);
    return TRUE;
  }
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL: t->priority.store(priority); return TRUE;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
}

int WINAPI GetThreadPriority(HANDLE h) {
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION);
  return t ? t->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

HRESULT WINAPI SetThreadDescription(HANDLE h, PCWSTR description) {
  auto t = thread_of(h, THREAD_SET_LIMITED_INFORMATION);
  if (!t) return HRESULT_FROM_WIN32(GetLastError());
  if (!description) return E_INVALIDARG;
  // The host's name of the thread helps debuggers and ps; it holds 15 bytes. An empty
  // description gives the thread back the name it had before its first one.
  std::string name = kq::text::to_utf8(description).substr(0, 15);
  bool own = t == current_thread_object();
  {
    std::lock_guard lock(t->mu);
    if (own && !t->host_name_kept) {
      char kept[16] = {};
      pthread_getname_np(pthread_self(), kept, sizeof kept);
      t->host_name = kept;
      t->host_name_kept = true;
    }
    t->description = description;
    if (name.empty()) name = t->host_name;
  }
  if (own) pthread_setname_np(pthread_self(), name.c_str());
  return S_OK;
}

HRESULT WINAPI GetThreadDescription(HANDLE h, PWSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION);
  if (!t) return HRESULT_FROM_WIN32(GetLastError());
  std::wstring d;
  {
    std::lock_guard lock(t->mu);
    d = t->description;
  }
  auto* p = static_cast<PWSTR>(LocalAlloc(0, (d.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  d.copy(p, d.size());
  p[d.size()] = 0;
  *out = p;
  return S_OK;
}

namespace {

bool has_ended(const Thread& t) {
  std::lock_guard lock(wait_lock());
  return t.exited_;
}

// Kernel and user time (100 ns): what an ended thread recorded; the calling thread's own
// counters; another thread's from /proc.
void cpu_times(Thread& t, bool ended, int64_t* kernel, int64_t* user) {
  if (ended) {
    std::lock_guard lock(t.mu);
    *kernel = t.kernel_time;
    *user = t.user_time;
  } else if (t.tid_.load() == current_tid()) {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    *kernel = rusage_100ns(ru.ru_stime);
    *user = rusage_100ns(ru.ru_utime);
  } else if (!proc_times(t.tid(), kernel, user)) {
    *kernel = *user = 0;  // it ended this instant
  }
}

}  // namespace

BOOL WINAPI GetThreadTimes(HANDLE h, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION);
  if (!t) return FALSE;
  if (!creation || !exit || !kernel || !user) return fail(ERROR_NOACCESS);
  auto ft = [](int64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(uint64_t(v) >> 32)}; };
  int64_t k = 0, u = 0, c, e;
  bool ended = has_ended(*t);
  {
    std::lock_guard lock(t->mu);
    c = t->creation_time;
    e = t->exit_time;
  }
  cpu_times(*t, ended, &k, &u);
  *creation = ft(c);
  *exit = ft(ended ? e : 0);
  *kernel = ft(k);
  *user = ft(u);
  return TRUE;
}

namespace {

// The rated clock of processor 0 in MHz, read once per machine.
uint64_t rated_mhz() {
  static std::atomic<uint64_t> machine{~0ULL};
  static std::atomic<uint64_t> mhz{1000};
  uint64_t current = kq::machine::generation();
  if (machine.load(std::memory_order_acquire) == current) return mhz.load(std::memory_order_relaxed);
  DWORD saved = GetLastError();
  DWORD value = 0, size = sizeof(value);
  bool read = RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"~MHz",
                           RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS;
  SetLastError(saved);
  mhz.store(read && value ? value : 1000, std::memory_order_relaxed);
  machine.store(current, std::memory_order_release);
  return mhz.load(std::memory_order_relaxed);
}

}  // namespace

BOOL WINAPI QueryThreadCycleTime(HANDLE h, PULONG64 cycles) {
  auto t = thread_of(h, THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION);
  if (!t) return FALSE;
  if (!cycles) return fail(ERROR_NOACCESS);
  uint64_t ns;
  bool ended = has_ended(*t);
  if (!ended && t->tid_.load() == current_tid()) {
    // Finer than the thread's own counters.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
  } else {
    int64_t kernel = 0, user = 0;
    cpu_times(*t, ended, &kernel, &user);
    ns = static_cast<uint64_t>(kernel + user) * 100;
  }
  *cycles = ns / 1000 * rated_mhz() + ns % 1000 * rated_mhz() / 1000;
  return TRUE;
}

BOOL WINAPI SwitchToThread(void) { return sched_yield() == 0; }

DWORD WINAPI TlsAlloc(void) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (DWORD i = 0; i < kTlsSlots; ++i)
    if (!r.tls_used[i]) {
      r.tls_used[i] = true;
      return i;
    }
  return fail(ERROR_NO_MORE_ITEMS, TLS_OUT_OF_INDEXES);
}

LPVOID WINAPI TlsGetValue(DWORD i) {
  if (i >= kTlsSlots) return fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
  ThreadState& ts = this_thread();
  SetLastError(ERROR_SUCCESS);
  if (i < kTlsInline) return ts.tls[i];
  return ts.tls_more ? ts.tls_more[i - kTlsInline] : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD i, LPVOID v) {
  if (i >= kTlsSlots) return fail(ERROR_INVALID_PARAMETER);
  ThreadState& ts = this_thread();
  if (i < kTlsInline) {
    ts.tls[i] = v;
    return TRUE;
  }
  if (!ts.tls_more) {
    std::lock_guard lock(registry().mu);  // TlsFree clears slots of every thread
    ts.tls_more.reset(new void*[kTlsSlots - kTlsInline]());
  }
  ts.tls_more[i - kTlsInline] = v;
  return TRUE;
}

BOOL WINAPI TlsFree(DWORD i) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (i >= kTlsSlots || !r.tls_used[i]) return fail(ERROR_INVALID_PARAMETER);
  r.tls_used[i] = false;
  // As on Windows, the slot reads as null in every thread once it is allocated again.
  for (auto& [tid, ts] : r.threads) {
    if (i < kTlsInline) ts->tls[i] = nullptr;
    else if (ts->tls_more) ts->tls_more[i - kTlsInline] = nullptr;
  }
  return TRUE;
}

NTSTATUS WINAPI NtSetInformationThread(HANDLE h, ULONG klass, PVOID info, ULONG length) {
  std::shared_ptr<Thread> keep;
  std::atomic<ULONG>* field = nullptr;
  if (NTSTATUS st = thread_information(h, klass, info, length, &keep, &field)) return st;
  ULONG v;
  std::memcpy(&v, info, sizeof v);
  field->store(v);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI NtQueryInformationThread(HANDLE h, ULONG klass, PVOID info, ULONG length, PULONG returned) {
  std::shared_ptr<Thread> keep;
  std::atomic<ULONG>* field = nullptr;
  if (NTSTATUS st = thread_information(h, klass, info, length, &keep, &field)) return st;
  ULONG v = field->load();
  std::memcpy(info, &v, sizeof v);
  if (returned) *returned = sizeof v;
  return STATUS_SUCCESS;
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start)(void*), void* arg,
                         unsigned initflag, unsigned* thrdaddr) {
  if (!start) {
    errno = EINVAL;
    return 0;
  }
  DWORD id = 0;
  // The runtime's start routine has the signature of a thread procedure here.
  HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, start, arg, initflag, &id);
  if (!h) {
    errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
    return 0;
  }
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(h);
}

}  // extern "C"
