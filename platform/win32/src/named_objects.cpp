#include "named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "futex.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "threads.h"

namespace kq::win32 {

namespace {

constexpr uint32_t kMagic = 0x314f4e4b;  // "KNO1"
constexpr uint32_t kObjects = 1024;
constexpr uint32_t kWaiters = 512;
constexpr uint32_t kRefs = 16;
constexpr uint32_t kNameBytes = 4 * MAX_PATH;  // UTF-8 of a name of MAX_PATH characters

}  // namespace

// Segment, which the header declares, holds the layout: so it is no file-local type.
namespace segment_layout {

struct ProcRef {
  int32_t pid;
  uint32_t pad;
  int64_t start;  // host start time of the process, so a reused pid is told apart
};

struct Slot {
  uint32_t kind;  // NamedKind, 0 free
  uint32_t ns;    // session number; 0 is the global namespace
  uint32_t hash;
  uint32_t name_len;
  uint32_t manual, set;  // event
  uint32_t owner_tid;    // mutex
  int32_t owner_pid;
  int64_t owner_start;
  uint32_t recursion;
  uint32_t abandoned;
  int32_t count, maximum;  // semaphore
  ProcRef refs[kRefs];
  uint64_t waiters[kWaiters / 64];
};

struct WaiterSlot {
  std::atomic<uint32_t> word;
  std::atomic<uint32_t> pulsed;  // slot + 1 of the event whose pulse released it
  int32_t pid;
  uint32_t tid;
  int64_t start;
};

struct Layout {
  uint32_t magic;
  uint32_t reserved[3];
  pthread_mutex_t lock;
  Slot slots[kObjects];
  WaiterSlot waiters[kWaiters];
  char names[kObjects][kNameBytes];
};

}  // namespace segment_layout

namespace {

using segment_layout::Layout;
using segment_layout::ProcRef;
using segment_layout::Slot;
using segment_layout::WaiterSlot;

// --- processes ---------------------------------------------------------------------

struct ProcStat {
  bool exists = false;
  char state = 0;
  int64_t start = -1;
};

ProcStat proc_stat(pid_t pid) {
  ProcStat r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return r;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return r;
  r.exists = true;
  r.state = s[close + 2];
  // Fields after the command: state is field 3, start time field 22.
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) pos = s.find(' ', pos) + 1;
  if (pos != std::string::npos && pos != 0) r.start = std::strtoll(s.c_str() + pos, nullptr, 10);
  return r;
}

struct Me {
  pid_t pid;
  int64_t start;
};

const Me& me() {
  static thread_local Me cached{0, 0};
  pid_t pid = getpid();
  if (cached.pid != pid) cached = Me{pid, proc_stat(pid).start};
  return cached;
}

// A zombie has ended: its mutexes are abandoned even before its parent reaps it.
bool process_alive(int32_t pid, int64_t start) {
  if (pid == me().pid) return start == me().start;
  ProcStat st = proc_stat(pid);
  return st.exists && st.state != 'Z' && st.state != 'X' && st.start == start;
}

bool thread_alive(int32_t pid, uint32_t tid) {
  return syscall(SYS_tgkill, pid, tid, 0) == 0 || errno == EPERM;
}

uint32_t fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

// --- the segment ---------------------------------------------------------------------

class Segment {
 public:
  explicit Segment(Layout* l) : l_(l) {}
  ~Segment() { munmap(l_, sizeof(Layout)); }
  Layout* l() const { return l_; }

  void lock() {
    if (pthread_mutex_lock(&l_->lock) == EOWNERDEAD) pthread_mutex_consistent(&l_->lock);
  }
  void unlock() { pthread_mutex_unlock(&l_->lock); }

  Slot& slot(uint32_t i) { return l_->slots[i]; }

  void wake(uint32_t i) {
    Slot& s = slot(i);
    for (uint32_t b = 0; b < kWaiters / 64; ++b)
      for (uint64_t bits = s.waiters[b]; bits; bits &= bits - 1) {
        WaiterSlot& w = l_->waiters[b * 64 + __builtin_ctzll(bits)];
        if (w.word.exchange(1, std::memory_order_acq_rel) == 2) futex::wake(&w.word, 1, true);
      }
  }

  void abandon(uint32_t i) {
    Slot& s = slot(i);
    s.owner_tid = 0;
    s.owner_pid = 0;
    s.owner_start = 0;
    s.recursion = 0;
    s.abandoned = 1;
    wake(i);
  }

  void free_slot(uint32_t i) {
    std::memset(&slot(i), 0, sizeof(Slot));
    l_->names[i][0] = 0;
  }

  // Drops references of dead processes; frees the object when none is left.
  bool prune(uint32_t i) {
    Slot& s = slot(i);
    bool any = false;
    for (ProcRef& r : s.refs) {
      if (!r.pid) continue;
      if (process_alive(r.pid, r.start)) any = true;
      else r = ProcRef{};
    }
    if (!any) free_slot(i);
    return any;
  }

  bool add_ref(uint32_t i) {
    Slot& s = slot(i);
    for (ProcRef& r : s.refs)
      if (r.pid == me().pid && r.start == me().start) return true;
    for (int pass = 0; pass < 2; ++pass) {
      for (ProcRef& r : s.refs)
        if (!r.pid) {
          r = ProcRef{me().pid, 0, me().start};
          return true;
        }
      prune(i);
    }
    return false;
  }

  void drop_ref(uint32_t i) {
    Slot& s = slot(i);
    for (ProcRef& r : s.refs)
      if (r.pid == me().pid && r.start == me().start) r = ProcRef{};
    prune(i);
  }

  int find(uint32_t ns, std::string_view name) {
    uint32_t h = fnv(name);
    for (uint32_t i = 0; i < kObjects; ++i) {
      Slot& s = slot(i);
      if (s.kind && s.ns == ns && s.hash == h && s.name_len == name.size() &&
          std::memcmp(l_->names[i], name.data(), name.size()) == 0) {
        if (!prune(i)) return -1;  // only dead processes held it: it is gone
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  int allocate(uint32_t ns, std::string_view name) {
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 0; i < kObjects; ++i)
        if (!slot(i).kind) {
          Slot& s = slot(i);
          std::memset(&s, 0, sizeof s);
          s.ns = ns;
          s.hash = fnv(name);
          s.name_len = static_cast<uint32_t>(name.size());
          std::memcpy(l_->names[i], name.data(), name.size());
          return static_cast<int>(i);
        }
      for (uint32_t i = 0; i < kObjects; ++i)
        if (slot(i).kind) prune(i);
    }
    return -1;
  }

  // The waiter slot for a thread of this process; slots of ended threads are taken back.
  int take_waiter(uint32_t tid) {
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t i = 0; i < kWaiters; ++i) {
        WaiterSlot& w = l_->waiters[i];
        if (w.pid && (pass == 0 || !stale(w))) continue;
        if (w.pid) clear_waiter_bits(i);
        w.pid = me().pid;
        w.start = me().start;
        w.tid = tid;
        w.word.store(1, std::memory_order_relaxed);
        w.pulsed.store(0, std::memory_order_relaxed);
        return static_cast<int>(i);
      }
    return -1;
  }

  void release_waiter(uint32_t i) {
    clear_waiter_bits(i);
    WaiterSlot& w = l_->waiters[i];
    w.pid = 0;
    w.tid = 0;
    w.start = 0;
  }

  // A process of the machine has ended: its mutexes are abandoned, its references and
  // waiter slots dropped.
  void reap(int32_t pid, int64_t start) {
    for (uint32_t i = 0; i < kObjects; ++i) {
      Slot& s = slot(i);
      if (!s.kind) continue;
      if (s.kind == uint32_t(NamedKind::mutex) && s.owner_pid == pid && s.owner_start == start) abandon(i);
      bool held = false;
      for (ProcRef& r : s.refs) {
        if (r.pid == pid && r.start == start) r = ProcRef{};
        held |= r.pid != 0;
      }
      if (!held) free_slot(i);
    }
    for (uint32_t i = 0; i < kWaiters; ++i)
      if (l_->waiters[i].pid == pid && l_->waiters[i].start == start) release_waiter(i);
  }

 private:
  static bool stale(const WaiterSlot& w) {
    if (w.pid == me().pid && w.start == me().start) return !thread_alive(w.pid, w.tid);
    return !process_alive(w.pid, w.start) || !thread_alive(w.pid, w.tid);
  }

  void clear_waiter_bits(uint32_t w) {
    for (uint32_t i = 0; i < kObjects; ++i) slot(i).waiters[w / 64] &= ~(uint64_t(1) << (w % 64));
  }

  Layout* l_;
};

namespace {

std::shared_ptr<Segment> map_segment(const std::string& root) {
  std::string dir = root + "/run";
  mkdir(dir.c_str(), 0700);
  std::string file = dir + "/objects-1";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  flock(fd, LOCK_EX);
  struct stat st;
  if (fstat(fd, &st) != 0) throw std::runtime_error("cannot stat " + file);
  if (static_cast<size_t>(st.st_size) < sizeof(Layout) && ftruncate(fd, sizeof(Layout)) != 0)
    throw std::runtime_error("cannot size " + file);
  void* p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + file);
  auto* l = static_cast<Layout*>(p);
  if (l->magic != kMagic) {
    // First user (or a creator that died before finishing): set up the lock.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&l->lock, &a);
    pthread_mutexattr_destroy(&a);
    std::atomic_thread_fence(std::memory_order_release);
    l->magic = kMagic;
  }
  flock(fd, LOCK_UN);
  return std::make_shared<Segment>(l);
}

std::shared_ptr<Segment> current_segment() {
  static std::mutex mu;
  static std::shared_ptr<Segment>* seg = new std::shared_ptr<Segment>;
  static uint64_t gen = 0;
  std::lock_guard lock(mu);
  uint64_t g = kq::machine::generation();
  if (!*seg || gen != g) {
    *seg = map_segment(kq::machine::root());
    gen = g;
  }
  return *seg;
}

struct SegmentLock {
  explicit SegmentLock(Segment* s) : s_(s) { s_->lock(); }
  ~SegmentLock() { s_->unlock(); }
  Segment* s_;
};

// --- the owner watcher: one thread per process, on pidfds of processes that own mutexes
// its threads wait for.
class OwnerWatch {
 public:
  static OwnerWatch& get() {
    static OwnerWatch* w = new OwnerWatch;
    return *w;
  }

  void watch(std::shared_ptr<Segment> seg, int32_t pid, int64_t start) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.seg == seg && e.pid == pid && e.start == start) return;
    entries_.push_back(Entry{std::move(seg), pid, start, -1, false});
    if (efd_ < 0) {
      efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        // No watcher: a waiter then learns of the death at its time-out, not before.
        ::close(efd_);
        efd_ = -1;
        entries_.clear();
        return;
      }
    }
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof one);
  }

 private:
  struct Entry {
    std::shared_ptr<Segment> seg;
    int32_t pid;
    int64_t start;
    int pidfd;
    bool ended;
  };

  void run() {
    prctl(PR_SET_NAME, "kq-owners", 0, 0, 0);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Entry> ended;
      {
        std::lock_guard lock(mu_);
        fds.push_back(pollfd{efd_, POLLIN, 0});
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->pidfd < 0 && !it->ended) {
            it->pidfd = static_cast<int>(syscall(SYS_pidfd_open, it->pid, 0));
            // A zombie's pidfd is readable at once; a reaped process has none.
            if (it->pidfd < 0) it->ended = true;
          }
          if (it->ended) {
            ended.push_back(std::move(*it));
            it = entries_.erase(it);
            continue;
          }
          fds.push_back(pollfd{it->pidfd, POLLIN, 0});
          ++it;
        }
      }
      for (auto& e : ended) finish(e);
      if (!ended.empty()) continue;
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      uint64_t v;
      while (read(efd_, &v, sizeof v) > 0) {
      }
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents)
          for (auto& e : entries_)
            if (e.pidfd == fds[i].fd) e.ended = true;
    }
  }

  void finish(Entry& e) {
    {
      SegmentLock lock(e.seg.get());
      e.seg->reap(e.pid, e.start);
    }
    if (e.pidfd >= 0) ::close(e.pidfd);
  }

  std::mutex mu_;
  int efd_ = -1;
  std::vector<Entry> entries_;
};

// One proxy per object per process, so a process holds one reference to each object.
struct ProxyKey {
  const Segment* seg;
  uint32_t slot;
  bool operator<(const ProxyKey& o) const { return seg != o.seg ? seg < o.seg : slot < o.slot; }
};

std::mutex& proxies_mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<ProxyKey, std::weak_ptr<Waitable>>& proxies() {
  static auto* m = new std::map<ProxyKey, std::weak_ptr<Waitable>>;
  return *m;
}

// --- proxies ---------------------------------------------------------------------------

class NamedEvent final : public Event, public SharedObject {
 public:
  NamedEvent(std::shared_ptr<Segment> s, uint32_t i) : Event(false, false), SharedObject(std::move(s), i) {}
  SharedObject* shared() override { return this; }
  bool signaled(uint32_t) const override { return st().set != 0; }
  void acquire(uint32_t) override {
    if (!st().manual) st().set = 0;
  }
  void set() override {
    SegmentLock lock(segment());
    st().set = 1;
    segment()->wake(slot_);
  }
  void reset() override {
    SegmentLock lock(segment());
    st().set = 0;
  }
  void pulse() override {
    SegmentLock lock(segment());
    Slot& s = st();
    Layout* l = segment()->l();
    for (uint32_t b = 0; b < kWaiters / 64; ++b)
      for (uint64_t bits = s.waiters[b]; bits; bits &= bits - 1) {
        l->waiters[b * 64 + __builtin_ctzll(bits)].pulsed.store(slot_ + 1, std::memory_order_release);
        if (!s.manual) goto done;  // an auto-reset event releases one waiter
      }
  done:
    segment()->wake(slot_);
  }

 private:
  Slot& st() const { return segment()->slot(slot_); }
};

class NamedMutex final : public Mutex, public SharedObject {
 public:
  NamedMutex(std::shared_ptr<Segment> s, uint32_t i) : SharedObject(std::move(s), i) {}
  SharedObject* shared() override { return this; }
  bool signaled(uint32_t tid) const override { return st().owner_tid == 0 || st().owner_tid == tid; }
  void acquire(uint32_t tid) override {
    Slot& s = st();
    if (s.owner_tid == tid) {
      ++s.recursion;
      return;
    }
    s.owner_tid = tid;
    s.owner_pid = me().pid;
    s.owner_start = me().start;
    s.recursion = 1;
    note_owned(shared_from_this());
  }
  bool take_abandoned() override {
    bool a = st().abandoned != 0;
    st().abandoned = 0;
    return a;
  }
  DWORD release(uint32_t tid) override {
    std::shared_ptr<Mutex> no_longer_owned;  // dropped after the locks
    std::lock_guard wait(wait_lock());
    SegmentLock lock(segment());
    Slot& s = st();
    if (s.owner_tid != tid || s.owner_pid != me().pid) return ERROR_NOT_OWNER;
    if (--s.recursion == 0) {
      s.owner_tid = 0;
      s.owner_pid = 0;
      s.owner_start = 0;
      no_longer_owned = note_released(this);
      segment()->wake(slot_);
    }
    return ERROR_SUCCESS;
  }
  void abandon_locked(uint32_t tid) override {
    SegmentLock lock(segment());
    if (st().owner_tid == tid && st().owner_pid == me().pid) segment()->abandon(slot_);
  }

 private:
  Slot& st() const { return segment()->slot(slot_); }
};

class NamedSemaphore final : public Semaphore, public SharedObject {
 public:
  NamedSemaphore(std::shared_ptr<Segment> s, uint32_t i) : Semaphore(0, 0), SharedObject(std::move(s), i) {}
  SharedObject* shared() override { return this; }
  bool signaled(uint32_t) const override { return st().count > 0; }
  void acquire(uint32_t) override { --st().count; }
  DWORD release(LONG n, LONG* previous) override {
    SegmentLock lock(segment());
    Slot& s = st();
    if (n > s.maximum - s.count) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = s.count;
    s.count += n;
    segment()->wake(slot_);
    return ERROR_SUCCESS;
  }

 private:
  Slot& st() const { return segment()->slot(slot_); }
};

// Splits a kernel-object name into its namespace and the name inside it:
// "Global\x" the global namespace, "Local\x" and a bare "x" the caller's session,
// "Session\<n>\x" session n. Session 0's namespace is the global one.
DWORD parse_name(std::wstring_view full, uint32_t* ns, std::string* name) {
  if (full.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::wstring_view rest = full;
  auto strip = [&](std::wstring_view prefix) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  if (strip(L"Global\\")) {
    *ns = 0;
  } else if (strip(L"Local\\")) {
    *ns = identity().session;
  } else if (strip(L"Session\\")) {
    size_t digits = 0;
    uint64_t n = 0;
    while (digits < rest.size() && rest[digits] >= L'0' && rest[digits] <= L'9' && n < 0xFFFFFFFF)
      n = n * 10 + (rest[digits++] - L'0');
    if (digits == 0 || digits >= rest.size() || rest[digits] != L'\\' || n > 0xFFFFFFFE) return ERROR_PATH_NOT_FOUND;
    rest.remove_prefix(digits + 1);
    *ns = static_cast<uint32_t>(n);
  } else {
    *ns = identity().session;
  }
  if (rest.empty()) return ERROR_INVALID_NAME;
  if (rest.find(L'\\') != std::wstring_view::npos) return ERROR_PATH_NOT_FOUND;
  *name = kq::text::to_utf8(std::wstring(rest));
  return ERROR_SUCCESS;
}

std::shared_ptr<Waitable> make_proxy(NamedKind kind, std::shared_ptr<Segment> seg, uint32_t slot) {
  switch (kind) {
    case NamedKind::event: return std::make_shared<NamedEvent>(std::move(seg), slot);
    case NamedKind::mutex: return std::make_shared<NamedMutex>(std::move(seg), slot);
    case NamedKind::semaphore: return std::make_shared<NamedSemaphore>(std::move(seg), slot);
  }
  return nullptr;
}

HANDLE named_get(NamedKind kind, LPCWSTR name, const NamedInit* init, DWORD access, bool inherit) {
  uint32_t ns = 0;
  std::string short_name;
  if (DWORD e = parse_name(name, &ns, &short_name)) return fail(e, static_cast<HANDLE>(nullptr));
  std::shared_ptr<Segment> seg;
  try {
    seg = current_segment();
  } catch (const std::exception&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  std::shared_ptr<Waitable> proxy;
  bool existed = false, owned = false;
  {
    std::lock_guard plock(proxies_mu());
    int i;
    {
      SegmentLock lock(seg.get());
      i = seg->find(ns, short_name);
      if (i >= 0) {
        if (seg->slot(i).kind != uint32_t(kind)) return fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
        existed = true;
      } else {
        if (!init) return fail(ERROR_FILE_NOT_FOUND, static_cast<HANDLE>(nullptr));
        i = seg->allocate(ns, short_name);
        if (i < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
        Slot& s = seg->slot(i);
        s.kind = uint32_t(kind);
        s.manual = init->manual;
        s.set = kind == NamedKind::event && init->initial;
        s.count = init->count;
        s.maximum = init->maximum;
        if (kind == NamedKind::mutex && init->initial) {
          s.owner_tid = current_tid();
          s.owner_pid = me().pid;
          s.owner_start = me().start;
          s.recursion = 1;
          owned = true;
        }
      }
      if (!seg->add_ref(i)) {
        if (!existed) seg->free_slot(i);
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
      }
    }
    auto& weak = proxies()[ProxyKey{seg.get(), uint32_t(i)}];
    proxy = weak.lock();
    if (!proxy) {
      proxy = make_proxy(kind, seg, i);
      weak = proxy;
    }
  }
  if (owned) {
    std::lock_guard lock(wait_lock());
    note_owned(std::static_pointer_cast<Mutex>(proxy));
  }
  HANDLE h = handle_insert(proxy, access, inherit);
  SetLastError(existed && init ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

SharedObject::~SharedObject() {
  std::lock_guard plock(proxies_mu());
  auto it = proxies().find(ProxyKey{segment_.get(), slot_});
  // A newer proxy of this process took the reference over.
  if (it != proxies().end() && !it->second.expired()) return;
  if (it != proxies().end()) proxies().erase(it);
  SegmentLock lock(segment_.get());
  segment_->drop_ref(slot_);
}

void SharedObject::add_waiter(uint32_t w) { segment_->slot(slot_).waiters[w / 64] |= uint64_t(1) << (w % 64); }
void SharedObject::remove_waiter(uint32_t w) { segment_->slot(slot_).waiters[w / 64] &= ~(uint64_t(1) << (w % 64)); }

bool SharedObject::take_pulse(uint32_t w) {
  auto& p = segment_->l()->waiters[w].pulsed;
  if (p.load(std::memory_order_acquire) != slot_ + 1) return false;
  p.store(0, std::memory_order_relaxed);
  return true;
}

bool SharedObject::refresh_owner() {
  Slot& s = segment_->slot(slot_);
  if (s.kind != uint32_t(NamedKind::mutex) || s.owner_tid == 0 || s.owner_tid == current_tid()) return false;
  if (s.owner_pid == me().pid && s.owner_start == me().start) {
    if (!thread_alive(s.owner_pid, s.owner_tid)) segment_->abandon(slot_);
    return false;
  }
  if (!process_alive(s.owner_pid, s.owner_start) || !thread_alive(s.owner_pid, s.owner_tid)) {
    segment_->abandon(slot_);
    return false;
  }
  return true;
}

void SharedObject::watch_owner() {
  Slot& s = segment_->slot(slot_);
  if (s.owner_tid) OwnerWatch::get().watch(segment_, s.owner_pid, s.owner_start);
}

void segment_lock(Segment* s) { s->lock(); }
void segment_unlock(Segment* s) { s->unlock(); }

namespace {
struct WaiterLease {
  std::shared_ptr<Segment> seg;
  uint32_t index;
  ~WaiterLease() {
    SegmentLock lock(seg.get());
    seg->release_waiter(index);
  }
};
}  // namespace

Waiter* SharedObject::waiter(uint32_t* index) {
  ThreadState& ts = this_thread();
  Segment* s = segment_.get();
  if (ts.shared_segment != s) {
    ts.shared_lease.reset();
    ts.shared_segment = nullptr;
    int i;
    {
      SegmentLock lock(s);
      i = s->take_waiter(ts.tid);
    }
    if (i < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<Waiter*>(nullptr));
    ts.shared_lease.reset(new WaiterLease{segment_, uint32_t(i)});
    ts.shared_segment = s;
    ts.shared.word = &s->l()->waiters[i].word;
    ts.shared.mode = Waiter::Mode::shared_word;
  }
  *index = static_cast<const WaiterLease*>(ts.shared_lease.get())->index;
  return &ts.shared;
}

HANDLE named_create(NamedKind kind, LPCWSTR name, const NamedInit& init, DWORD access, bool inherit) {
  return named_get(kind, name, &init, access, inherit);
}

HANDLE named_open(NamedKind kind, LPCWSTR name, DWORD access, bool inherit) {
  if (!name) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  return named_get(kind, name, nullptr, access, inherit);
}

}  // namespace kq::win32
