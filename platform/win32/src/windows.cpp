// Windows and message queues. A window is a row of the machine (kq/machine/desktop.h)
// that every process sees; this process keeps, for its own windows, the window
// procedure, the user data and the queue of the thread that created it. Messages posted
// by another process arrive through the change feed ("window.message" for this pid) and
// are moved into the owning thread's queue; GetMessageW sleeps on that queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/desktop.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "process.h"
#include "sync.h"
#include "windows_internal.h"

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  uint64_t pushes = 0;  // messages ever queued, so a waiter sees what is new
  bool quit = false;
  int quit_code = 0;
};

struct LocalWindow {
  std::shared_ptr<Queue> queue;
  DWORD tid = 0;
  WNDPROC proc = nullptr;
  LONG_PTR user_data = 0;
};

// This process's side of its windows, for the machine it is pointed at.
struct Desktop {
  std::mutex mu;
  uint64_t generation = 0;
  bool subscribed = false;
  bool exit_hooked = false;
  std::map<uint64_t, LocalWindow> windows;
  std::map<DWORD, std::weak_ptr<Queue>> queues;  // by thread
};

Desktop& desktop() {
  static auto* d = new Desktop;  // used by the feed thread until the process ends
  return *d;
}

// Under desktop().mu: a process pointed at another machine forgets the old one's windows.
void sync_generation_locked(Desktop& d) {
  uint64_t gen = machine::generation();
  if (d.generation == gen) return;
  d.generation = gen;
  d.windows.clear();
  d.subscribed = false;
}

uint64_t id_of(HWND h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }
HWND hwnd_of(uint64_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

// Removes this process's windows from the machine when a thread that made some ends,
// or the process exits; a fresh connection, since thread-local ones may be gone.
void forget_windows(bool whole_process) {
  try {
    std::vector<uint64_t> gone;
    {
      auto& d = desktop();
      std::lock_guard lock(d.mu);
      if (d.generation != machine::generation()) return;
      DWORD tid = current_tid();
      for (auto it = d.windows.begin(); it != d.windows.end();) {
        if (whole_process || it->second.tid == tid) {
          gone.push_back(it->first);
          it = d.windows.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (gone.empty()) return;
    machine::Connection c(machine::db_path());
    machine::Transaction t(c);
    machine::remove_windows(c, gone);
    t.commit();
  } catch (const std::exception&) {
    // The machine is gone; readers drop windows of ended processes anyway.
  }
}

struct ThreadWindows {
  bool made = false;
  ~ThreadWindows() {
    if (made) forget_windows(false);
  }
};
thread_local ThreadWindows t_windows;
thread_local std::shared_ptr<Queue> t_queue;

std::shared_ptr<Queue> my_queue() {
  if (!t_queue) {
    t_queue = std::make_shared<Queue>();
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    for (auto it = d.queues.begin(); it != d.queues.end();) {
      if (it->second.expired()) it = d.queues.erase(it);
      else ++it;
    }
    d.queues[current_tid()] = t_queue;
  }
  return t_queue;
}

void push(const std::shared_ptr<Queue>& q, const MSG& m) {
  {
    std::lock_guard lock(q->mu);
    q->posted.push_back(m);
    ++q->pushes;
  }
  q->cv.notify_all();
}

MSG make_msg(HWND h, UINT msg, WPARAM w, LPARAM l, DWORD time) {
  MSG m{};
  m.hwnd = h;
  m.message = msg;
  m.wParam = w;
  m.lParam = l;
  m.time = time;
  return m;
}

// Messages other processes posted to this one's windows: into the owners' queues.
void deliver_posted() {
  const auto& self = machine::self_process();
  std::vector<machine::PostedMessage> got;
  try {
    auto& c = machine::db();
    machine::Transaction t(c);
    got = machine::take_window_messages(c, self.pid, self.start);
    t.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window message delivery exception: %s\n", e.what());
    return;
  }
  for (const auto& m : got) {
    std::shared_ptr<Queue> q;
    {
      auto& d = desktop();
      std::lock_guard lock(d.mu);
      auto it = d.windows.find(m.hwnd);
      if (it != d.windows.end()) q = it->second.queue;
    }
    // A window destroyed meanwhile takes no more messages.
    if (q) push(q, make_msg(hwnd_of(m.hwnd), m.msg, static_cast<WPARAM>(m.wparam), static_cast<LPARAM>(m.lparam), m.time));
  }
}

// The first window of a machine: listen for messages from other processes before any
// of them can know the window, and leave nothing behind at exit.
void prepare_for_windows() {
  auto& d = desktop();
  bool hook = false;
  {
    std::lock_guard lock(d.mu);
    sync_generation_locked(d);
    if (!d.subscribed) {
      const std::string me = std::to_string(machine::self_process().pid);
      machine::ChangeFeed::subscribe([me](const machine::Change& ch) {
        if (ch.kind == "window.message" && ch.path == me) deliver_posted();
      });
      d.subscribed = true;
    }
    hook = !d.exit_hooked;
    d.exit_hooked = true;
  }
  if (hook) add_exit_hook([] { forget_windows(true); });
  t_windows.made = true;
}

bool local_window(HWND h, LocalWindow* out) {
  auto& d = desktop();
  std::lock_guard lock(d.mu);
  sync_generation_locked(d);
  auto it = d.windows.find(id_of(h));
  if (it == d.windows.end()) return false;
  if (out) *out = it->second;
  return true;
}

std::optional<machine::WindowRecord> find_row(HWND h) {
  auto w = machine::find_window(machine::db(), id_of(h));
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// The integrity level of a process as UIPI compares them: system, high, medium.
int integrity(const std::wstring& sid, bool elevated) {
  if (sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20") return 4;
  if (!elevated) return 2;
  auto& s = machine::db().prepare("SELECT admin FROM users WHERE sid=?1");
  s.bind(1, text::to_utf8(sid));
  bool admin = s.step() && s.int64(0) != 0;
  s.reset();
  return admin ? 3 : 2;
}

// Posts to a window of this process or of another; false with the last error set.
bool post_to(HWND h, UINT msg, WPARAM w, LPARAM l) {
  DWORD now = GetTickCount();
  LocalWindow mine;
  if (local_window(h, &mine)) {
    push(mine.queue, make_msg(h, msg, w, l, now));
    return true;
  }
  auto& c = machine::db();
  machine::Transaction t(c);
  auto target = machine::find_window(c, id_of(h));
  if (!target) return fail(ERROR_INVALID_WINDOW_HANDLE) != FALSE;
  auto owner = machine::find_process(c, target->pid, target->pstart);
  const Identity& me = identity();
  if (owner && integrity(me.user_sid, me.elevated) < integrity(owner->user_sid, owner->elevated))
    return fail(ERROR_ACCESS_DENIED) != FALSE;
  machine::post_window_message(c, *target, machine::PostedMessage{id_of(h), msg, w, static_cast<int64_t>(l), now});
  t.commit();
  return true;
}

LRESULT call(const LocalWindow& w, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return w.proc ? w.proc(h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
}

// The first time a thread of this process waits for messages, the process has finished
// its start-up: WaitForInputIdle of other processes returns.
void announce_idle() {
  static std::atomic<uint64_t> announced{0};
  uint64_t gen = machine::generation();
  if (announced.exchange(gen) == gen) return;
  try {
    const auto& self = machine::self_process();
    auto& c = machine::db();
    machine::Transaction t(c);
    machine::log_change(c, "process.idle", std::to_string(self.pid), std::to_string(self.start));
    t.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "input idle exception: %s\n", e.what());
  }
}

bool matches(const MSG& m, HWND h, UINT lo, UINT hi) {
  if (h && m.hwnd != h) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes (or peeks at) the first message for the filter; WM_QUIT once the queue holds
// nothing else for it. Waits when asked.
BOOL next_message(LPMSG out, HWND h, UINT lo, UINT hi, bool remove, bool wait) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  if (h && !local_window(h, nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return wait ? -1 : FALSE;
  }
  auto q = my_queue();
  std::unique_lock lock(q->mu);
  for (;;) {
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
      if (matches(*it, h, lo, hi)) {
        *out = *it;
        if (remove) q->posted.erase(it);
        return TRUE;
      }
    if (q->quit) {
      *out = make_msg(nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, GetTickCount());
      if (remove) q->quit = false;
      return wait ? FALSE : TRUE;
    }
    if (!wait) return FALSE;
    uint64_t seen = q->pushes;
    lock.unlock();
    announce_idle();
    lock.lock();
    // Wait for what is new: messages that do not match the filter stay where they are.
    q->cv.wait(lock, [&] { return q->pushes != seen || q->quit; });
  }
}

void purge(const std::vector<std::pair<uint64_t, std::shared_ptr<Queue>>>& gone) {
  for (auto& [id, q] : gone) {
    if (!q) continue;
    std::lock_guard lock(q->mu);
    std::erase_if(q->posted, [&](const MSG& m) { return id_of(m.hwnd) == id; });
  }
}

// Destroys a window of the calling thread with its owned and child windows.
void destroy_tree(HWND h) {
  auto all = machine::list_windows(machine::db());
  // Owned windows go first, each with its own tree.
  for (const auto& w : all)
    if (w.owner == id_of(h) && local_window(hwnd_of(w.hwnd), nullptr) && IsWindow(hwnd_of(w.hwnd)))
      DestroyWindow(hwnd_of(w.hwnd));
  // The window and its children, parents before children.
  std::vector<uint64_t> tree{id_of(h)};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& w : all)
      if (w.parent == tree[i]) tree.push_back(w.hwnd);
  for (uint64_t id : tree) {
    LocalWindow lw;
    if (local_window(hwnd_of(id), &lw)) call(lw, hwnd_of(id), WM_DESTROY, 0, 0);
  }
  {
    auto& c = machine::db();
    machine::Transaction t(c);
    machine::remove_windows(c, tree);
    t.commit();
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<Queue>>> gone;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    LocalWindow lw;
    if (!local_window(hwnd_of(*it), &lw)) continue;
    call(lw, hwnd_of(*it), WM_NCDESTROY, 0, 0);
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    d.windows.erase(*it);
    gone.emplace_back(*it, lw.queue);
  }
  purge(gone);
}

template <class R, class F>
R guarded(const char* function, R failed, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    SetLastError(ERROR_GEN_FAILURE);
    return failed;
  }
}

}  // namespace

bool post_to_session_windows(DWORD session, UINT msg, WPARAM w, LPARAM l) {
  bool all = true;
  for (const auto& win : machine::list_windows(machine::db()))
    if (win.session == session && win.parent == 0 && !win.message_only)
      all = post_to(hwnd_of(win.hwnd), msg, w, l) && all;
  return all;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  return guarded("CreateWindowExW", static_cast<HWND>(nullptr), [&]() -> HWND {
    if (!class_name) return fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
    // Classes are kept by name only: an atom finds none.
    if (reinterpret_cast<uintptr_t>(class_name) < 0x10000) return fail(ERROR_CANNOT_FIND_WND_CLASS, static_cast<HWND>(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    HINSTANCE exe = GetModuleHandleW(nullptr);
    if (!GetClassInfoExW(instance ? instance : exe, class_name, &wc) && !GetClassInfoExW(exe, class_name, &wc))
      return fail(ERROR_CANNOT_FIND_WND_CLASS, static_cast<HWND>(nullptr));

    const auto& self = kq::machine::self_process();
    kq::machine::WindowRecord rec;
    rec.pid = self.pid;
    rec.pstart = self.start;
    rec.tid = current_tid();
    rec.session = identity().session;
    rec.class_name = wc.lpszClassName;
    rec.title = title ? title : L"";
    rec.style = style & ~static_cast<DWORD>(WS_VISIBLE);
    rec.exstyle = ex_style;
    auto& c = kq::machine::db();
    if (parent == HWND_MESSAGE) {
      rec.message_only = true;
    } else if (parent) {
      auto p = kq::machine::find_window(c, id_of(parent));
      if (!p) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
      if (style & WS_CHILD) {
        rec.parent = p->hwnd;
      } else {
        // The owner of a top-level window is a top-level window: the given one's top.
        while (p && p->parent) p = kq::machine::find_window(c, p->parent);
        rec.owner = p ? p->hwnd : 0;
      }
    } else if (style & WS_CHILD) {
      return fail(1406 /* ERROR_TLW_WITH_WSCHILD */, static_cast<HWND>(nullptr));
    }

    prepare_for_windows();
    auto queue = my_queue();
    {
      kq::machine::Transaction t(c);
      kq::machine::insert_window(c, rec);
      t.commit();
    }
    HWND h = hwnd_of(rec.hwnd);
    {
      auto& d = desktop();
      std::lock_guard lock(d.mu);
      d.windows[rec.hwnd] = LocalWindow{queue, rec.tid, wc.lpfnWndProc, 0};
    }
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), title,
                     wc.lpszClassName, ex_style};
    LocalWindow lw;
    local_window(h, &lw);
    if (!call(lw, h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
      call(lw, h, WM_NCDESTROY, 0, 0);
      {
        kq::machine::Transaction t(c);
        kq::machine::remove_windows(c, {rec.hwnd});
        t.commit();
      }
      auto& d = desktop();
      std::lock_guard lock(d.mu);
      d.windows.erase(rec.hwnd);
      return nullptr;
    }
    if (call(lw, h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
      DestroyWindow(h);
      return nullptr;
    }
    if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    SetLastError(ERROR_SUCCESS);
    return h;
  });
}

BOOL WINAPI DestroyWindow(HWND h) {
  return guarded("DestroyWindow", FALSE, [&]() -> BOOL {
    LocalWindow lw;
    if (!local_window(h, &lw)) {
      // Another process's window cannot be destroyed from here.
      return fail(IsWindow(h) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    }
    if (lw.tid != current_tid()) return fail(ERROR_ACCESS_DENIED);
    destroy_tree(h);
    return TRUE;
  });
}

LRESULT WINAPI DefWindowProcW(HWND h, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(h); return 0;
    default: return 0;
  }
}

BOOL WINAPI ShowWindow(HWND h, int cmd) {
  return guarded("ShowWindow", FALSE, [&]() -> BOOL {
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    auto w = kq::machine::find_window(c, id_of(h));
    if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE);
    bool was = (w->style & WS_VISIBLE) != 0;
    bool now = cmd != SW_HIDE;
    if (was != now) {
      kq::machine::set_window_style(c, w->hwnd, now ? w->style | WS_VISIBLE : w->style & ~static_cast<DWORD>(WS_VISIBLE));
      t.commit();
    }
    SetLastError(ERROR_SUCCESS);
    return was ? TRUE : FALSE;
  });
}

BOOL WINAPI IsWindow(HWND h) {
  return guarded("IsWindow", FALSE, [&]() -> BOOL { return kq::machine::find_window(kq::machine::db(), id_of(h)) ? TRUE : FALSE; });
}

BOOL WINAPI IsWindowVisible(HWND h) {
  return guarded("IsWindowVisible", FALSE, [&]() -> BOOL {
    auto& c = kq::machine::db();
    auto w = kq::machine::find_window(c, id_of(h));
    for (int depth = 0; w && depth < 64; ++depth) {
      if (!(w->style & WS_VISIBLE)) return FALSE;
      if (!w->parent) return TRUE;
      w = kq::machine::find_window(c, w->parent);
    }
    return FALSE;
  });
}

DWORD WINAPI GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  return guarded("GetWindowThreadProcessId", DWORD(0), [&]() -> DWORD {
    auto w = find_row(h);
    if (!w) return 0;
    if (pid) *pid = static_cast<DWORD>(w->pid);
    return w->tid;
  });
}

HWND WINAPI GetWindow(HWND h, UINT cmd) {
  return guarded("GetWindow", static_cast<HWND>(nullptr), [&]() -> HWND {
    auto all = kq::machine::list_windows(kq::machine::db());
    const kq::machine::WindowRecord* self = nullptr;
    for (const auto& w : all)
      if (w.hwnd == id_of(h)) self = &w;
    if (!self) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
    SetLastError(ERROR_SUCCESS);
    switch (cmd) {
      case GW_OWNER:
        for (const auto& w : all)
          if (self->owner && w.hwnd == self->owner) return hwnd_of(w.hwnd);
        return nullptr;
      case GW_CHILD:
        for (const auto& w : all)
          if (w.parent == self->hwnd) return hwnd_of(w.hwnd);
        return nullptr;
      case GW_HWNDFIRST:
      case GW_HWNDLAST:
      case GW_HWNDNEXT:
      case GW_HWNDPREV: {
        // Siblings in z-order: the same parent, top-level windows among themselves.
        std::vector<uint64_t> siblings;
        for (const auto& w : all)
          if (w.parent == self->parent && w.message_only == self->message_only) siblings.push_back(w.hwnd);
        size_t at = std::find(siblings.begin(), siblings.end(), self->hwnd) - siblings.begin();
        if (cmd == GW_HWNDFIRST) return hwnd_of(siblings.front());
        if (cmd == GW_HWNDLAST) return hwnd_of(siblings.back());
        if (cmd == GW_HWNDNEXT) return at + 1 < siblings.size() ? hwnd_of(siblings[at + 1]) : nullptr;
        return at > 0 ? hwnd_of(siblings[at - 1]) : nullptr;
      }
      case GW_ENABLEDPOPUP: return nullptr;
      default: return fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
    }
  });
}

BOOL WINAPI EnumWindows(WNDENUMPROC proc, LPARAM param) {
  if (!proc) return fail(ERROR_INVALID_PARAMETER);
  std::vector<kq::machine::WindowRecord> all;
  if (!guarded("EnumWindows", false, [&] {
        all = kq::machine::list_windows(kq::machine::db());
        return true;
      }))
    return FALSE;
  for (const auto& w : all) {
    if (w.parent || w.message_only) continue;
    if (!proc(hwnd_of(w.hwnd), param)) return FALSE;
  }
  return TRUE;
}

int WINAPI GetWindowTextW(HWND h, LPWSTR buffer, int max) {
  return guarded("GetWindowTextW", 0, [&]() -> int {
    if (!buffer || max <= 0) return fail(ERROR_INVALID_PARAMETER, 0);
    buffer[0] = 0;
    auto w = find_row(h);
    if (!w) return 0;
    size_t n = std::min(w->title.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, w->title.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(n);
  });
}

int WINAPI GetWindowTextLengthW(HWND h) {
  return guarded("GetWindowTextLengthW", 0, [&]() -> int {
    auto w = find_row(h);
    if (!w) return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(w->title.size());
  });
}

BOOL WINAPI SetWindowTextW(HWND h, LPCWSTR title) {
  return guarded("SetWindowTextW", FALSE, [&]() -> BOOL {
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    if (!kq::machine::find_window(c, id_of(h))) return fail(ERROR_INVALID_WINDOW_HANDLE);
    kq::machine::set_window_title(c, id_of(h), title ? title : L"");
    t.commit();
    return TRUE;
  });
}

int WINAPI GetClassNameW(HWND h, LPWSTR buffer, int max) {
  return guarded("GetClassNameW", 0, [&]() -> int {
    if (!buffer || max <= 0) return fail(ERROR_INVALID_PARAMETER, 0);
    auto w = find_row(h);
    if (!w) return 0;
    size_t n = std::min(w->class_name.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, w->class_name.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return static_cast<int>(n);
  });
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND h, int index) {
  return guarded("GetWindowLongPtrW", LONG_PTR(0), [&]() -> LONG_PTR {
    SetLastError(ERROR_SUCCESS);
    if (index == GWL_STYLE || index == GWL_EXSTYLE) {
      auto w = find_row(h);
      if (!w) return 0;
      return static_cast<LONG_PTR>(index == GWL_STYLE ? w->style : w->exstyle);
    }
    LocalWindow lw;
    if (!local_window(h, &lw)) return fail(IsWindow(h) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
    if (index == GWLP_USERDATA) return lw.user_data;
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(lw.proc);
    return fail(ERROR_INVALID_INDEX, LONG_PTR(0));
  });
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
  return guarded("SetWindowLongPtrW", LONG_PTR(0), [&]() -> LONG_PTR {
    SetLastError(ERROR_SUCCESS);
    if (index == GWL_STYLE) {
      auto& c = kq::machine::db();
      kq::machine::Transaction t(c);
      auto w = kq::machine::find_window(c, id_of(h));
      if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
      kq::machine::set_window_style(c, w->hwnd, static_cast<uint32_t>(value));
      t.commit();
      return static_cast<LONG_PTR>(w->style);
    }
    if (index != GWLP_USERDATA && index != GWLP_WNDPROC) return fail(ERROR_INVALID_INDEX, LONG_PTR(0));
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    sync_generation_locked(d);
    auto it = d.windows.find(id_of(h));
    if (it == d.windows.end()) return fail(ERROR_ACCESS_DENIED, LONG_PTR(0));
    LONG_PTR old;
    if (index == GWLP_USERDATA) {
      old = it->second.user_data;
      it->second.user_data = value;
    } else {
      old = reinterpret_cast<LONG_PTR>(it->second.proc);
      it->second.proc = reinterpret_cast<WNDPROC>(value);
    }
    return old;
  });
}

BOOL WINAPI PostMessageW(HWND h, UINT msg, WPARAM w, LPARAM l) {
  return guarded("PostMessageW", FALSE, [&]() -> BOOL {
    if (!h) return PostThreadMessageW(current_tid(), msg, w, l);
    if (h == reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFF))) {
      post_to_session_windows(identity().session, msg, w, l);
      return TRUE;
    }
    return post_to(h, msg, w, l) ? TRUE : FALSE;
  });
}

BOOL WINAPI PostThreadMessageW(DWORD tid, UINT msg, WPARAM w, LPARAM l) {
  std::shared_ptr<Queue> q;
  if (tid == current_tid()) {
    q = my_queue();
  } else {
    auto& d = desktop();
    std::lock_guard lock(d.mu);
    auto it = d.queues.find(tid);
    if (it != d.queues.end()) q = it->second.lock();
  }
  if (!q) return fail(1444 /* ERROR_INVALID_THREAD_ID */);
  push(q, make_msg(nullptr, msg, w, l, GetTickCount()));
  return TRUE;
}

BOOL WINAPI GetMessageW(LPMSG msg, HWND h, UINT lo, UINT hi) { return next_message(msg, h, lo, hi, true, true); }

BOOL WINAPI PeekMessageW(LPMSG msg, HWND h, UINT lo, UINT hi, UINT remove) {
  return next_message(msg, h, lo, hi, (remove & PM_REMOVE) != 0, false);
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  LocalWindow lw;
  if (!local_window(msg->hwnd, &lw)) return fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
  if (lw.tid != current_tid()) return fail(ERROR_WINDOW_OF_OTHER_THREAD, LRESULT(0));
  return call(lw, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int code) {
  auto q = my_queue();
  {
    std::lock_guard lock(q->mu);
    q->quit = true;
    q->quit_code = code;
  }
  q->cv.notify_all();
}

}  // extern "C"

extern "C" DWORD WINAPI WaitForInputIdle(HANDLE process, DWORD ms) {
  auto p = process_from_handle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return WAIT_FAILED;
  if (p->is_self()) return 0;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool idle = false;
    bool ended = false;
  };
  auto st = std::make_shared<State>();
  const std::string pid = std::to_string(p->pid()), start = std::to_string(p->start());
  uint64_t id = 0;
  try {
    id = machine::ChangeFeed::subscribe([st, pid, start](const machine::Change& ch) {
      if (ch.kind != "process.idle" || ch.path != pid || ch.detail != start) return;
      std::lock_guard lock(st->mu);
      st->idle = true;
      st->cv.notify_all();
    });
    // It may have gone idle before anybody listened.
    auto& q = machine::db().prepare("SELECT 1 FROM changes WHERE kind='process.idle' AND path=?1 AND detail=?2");
    q.bind(1, pid).bind(2, start);
    bool before = q.step();
    q.reset();
    if (before) {
      std::lock_guard lock(st->mu);
      st->idle = true;
    }
  } catch (const std::exception& e) {
    if (id) machine::ChangeFeed::unsubscribe(id);
    std::fprintf(stderr, "WaitForInputIdle exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, WAIT_FAILED);
  }
  p->on_exit([st](DWORD) {
    std::lock_guard lock(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  bool idle, ended;
  {
    std::unique_lock lock(st->mu);
    auto done = [&] { return st->idle || st->ended; };
    if (ms == INFINITE) st->cv.wait(lock, done);
    else st->cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    idle = st->idle;
    ended = st->ended;
  }
  machine::ChangeFeed::unsubscribe(id);
  if (idle) return 0;
  // A process that ended without ever waiting for input.
  return ended ? fail(ERROR_INVALID_PARAMETER, WAIT_FAILED) : WAIT_TIMEOUT;
}
