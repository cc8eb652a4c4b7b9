/*
 * Keeps the process's handle table. Objects get small handle values, multiples of 4, stored with
 * their access rights and flags, and the Win32 handle calls and GetLastError / SetLastError work
 * on it. A shared mutex guards the table: lookups share it, while inserting, removing and flag
 * changes take it alone through WriteLock, which records the writing thread. A thread that faults
 * while holding that lock cannot take it again, so handles made on the fault path go to a fixed
 * array of lock-free slots, and lookups from that thread fail rather than wait. handle_get,
 * handle_access, CloseHandle and DuplicateHandle resolve the pseudo handles -1 to -8 through
 * registered functions before they consult the table.
 */
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "fault_path.h"
#include "internal.h"

namespace kq::win32 {

namespace {

struct Slot {
  std::shared_ptr<Object> obj;
  DWORD access = 0;
  DWORD flags = 0;
};

// The table's write lock, and the thread that holds it (0: none): a fault handler on that
// thread must not wait for it.
class WriteLock {
 public:
  // The holder is recorded after the lock is taken. The destructor body clears it before the
  // member lock_ is released, so held_here only names this thread while it really holds the lock.
  explicit WriteLock(std::shared_mutex& mu, std::atomic<pthread_t>& writer) : lock_(mu), writer_(writer) {
    writer_.store(pthread_self(), std::memory_order_relaxed);
  }
  ~WriteLock() { writer_.store(0, std::memory_order_relaxed); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  std::atomic<pthread_t>& writer_;
};

// Handles made while this thread handles a fault: the fault may have come with the table's
// lock held (an allocation inside insert), so they are kept apart, without a lock. Values
// far above any the table gives.
constexpr uintptr_t kFaultBase = 0xFFFF0000;
constexpr size_t kFaultSlots = 64;

struct FaultSlot {
  // Goes from 0 to 1 by compare-exchange while the slot is filled, then to 2 with release; readers
  // load it with acquire, so they see obj, access and flags complete.
  std::atomic<int> state{0};  // 0 free, 1 being changed, 2 in use
  std::shared_ptr<Object> obj;
  DWORD access = 0;
  DWORD flags = 0;
};

// Handle values are small multiples of 4, as on Windows; slot i is handle (i + 1) * 4.
class HandleTable {
 public:
  HANDLE insert(std::shared_ptr<Object> obj, DWORD access, bool inherit) {
    if (fault_path::active()) return insert_fault(std::move(obj), access, inherit);
    WriteLock lock(mu_, writer_);
    size_t i;
    // Freed indices are reused first, which keeps handle values small.
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = slots_.size();
      slots_.emplace_back();
    }
    slots_[i] = Slot{std::move(obj), access, inherit ? DWORD(HANDLE_FLAG_INHERIT) : 0};
    // Slot 0 is handle 4 and slot 1 is handle 8; 0 is never produced.
    return reinterpret_cast<HANDLE>((i + 1) * 4);
  }

  bool index_of(HANDLE h, size_t* i) const {
    auto v = reinterpret_cast<uintptr_t>(h);
    // Rejects null, values that are not a multiple of 4 and values above 2^32; 12 gives slot 2.
    // Fault-path handles also pass this test, so callers check fault_slot first.
    if (v == 0 || (v & 3) || v > (uintptr_t(1) << 32)) return false;
    *i = v / 4 - 1;
    return true;
  }

  std::shared_ptr<Object> get(HANDLE h, DWORD* access = nullptr) const {
    if (const FaultSlot* f = fault_slot(h)) {
      if (f->state.load(std::memory_order_acquire) != 2) return nullptr;
      if (access) *access = f->access;
      return f->obj;
    }
    size_t i;
    // On the thread holding the write lock, a lookup reports no object instead of blocking forever
    // on the shared lock.
    if (!index_of(h, &i) || held_here()) return nullptr;
    std::shared_lock lock(mu_);
    if (i >= slots_.size()) return nullptr;
    if (access) *access = slots_[i].access;
    return slots_[i].obj;
  }

  bool flags(HANDLE h, DWORD* out, DWORD mask = 0, DWORD set = 0, bool write = false) {
    if (FaultSlot* f = fault_slot(h)) {
      if (f->state.load(std::memory_order_acquire) != 2) return false;
      // Only the bits in mask change: mask HANDLE_FLAG_INHERIT with set 0 clears inheritance and
      // keeps protect-from-close.
      if (write) f->flags = (f->flags & ~mask) | (set & mask);
      if (out) *out = f->flags;
      return true;
    }
    size_t i;
    if (!index_of(h, &i) || held_here()) return false;
    WriteLock lock(mu_, writer_);
    if (i >= slots_.size() || !slots_[i].obj) return false;
    if (write) slots_[i].flags = (slots_[i].flags & ~mask) | (set & mask);
    if (out) *out = slots_[i].flags;
    return true;
  }

  std::shared_ptr<Object> remove(HANDLE h, bool* protected_close) {
    if (FaultSlot* f = fault_slot(h)) {
      int used = 2;
      // A protected handle stays open, and protected_close tells the caller why.
      if (f->flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
        *protected_close = true;
        return nullptr;
      }
      // Only one closer can win the exchange from 2 to 1; a second close of the same handle, or a
      // close of a free slot, returns null.
      if (!f->state.compare_exchange_strong(used, 1, std::memory_order_acq_rel)) return nullptr;
      auto obj = std::move(f->obj);
      f->state.store(0, std::memory_order_release);
      return obj;
    }
    size_t i;
    if (!index_of(h, &i) || held_here()) return nullptr;
    WriteLock lock(mu_, writer_);
    if (i >= slots_.size() || !slots_[i].obj) return nullptr;
    if (slots_[i].flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
      *protected_close = true;
      return nullptr;
    }
    auto obj = std::move(slots_[i].obj);
    // The slot is reset and its index queued for reuse, so a closed handle value can later name a
    // different object.
    slots_[i] = Slot{};
    free_.push_back(i);
    return obj;
  }

 private:
  HANDLE insert_fault(std::shared_ptr<Object> obj, DWORD access, bool inherit) {
    for (size_t i = 0; i < kFaultSlots; ++i) {
      int free = 0;
      // Claims a free slot atomically; threads racing on the fault path each win a different slot.
      if (!fault_[i].state.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
      fault_[i].obj = std::move(obj);
      fault_[i].access = access;
      fault_[i].flags = inherit ? DWORD(HANDLE_FLAG_INHERIT) : 0;
      fault_[i].state.store(2, std::memory_order_release);
      // Fault-path handles are kFaultBase, kFaultBase + 4 and so on, up to kFaultBase + 252 for
      // the 64th slot.
      return reinterpret_cast<HANDLE>(kFaultBase + i * 4);
    }
    // All 64 fault slots are in use.
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }

  FaultSlot* fault_slot(HANDLE h) const {
    const auto v = reinterpret_cast<uintptr_t>(h);
    // Accepts only the 64 aligned values starting at kFaultBase.
    if (v < kFaultBase || v >= kFaultBase + kFaultSlots * 4 || (v & 3)) return nullptr;
    return &fault_[(v - kFaultBase) / 4];
  }

  // This thread faulted while it held the lock: waiting for it would never end.
  bool held_here() const {
    const pthread_t writer = writer_.load(std::memory_order_relaxed);
    return writer != 0 && pthread_equal(writer, pthread_self());
  }

  mutable std::shared_mutex mu_;
  std::atomic<pthread_t> writer_{0};
  mutable FaultSlot fault_[kFaultSlots];
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // handles outlive static destruction
  return *t;
}

// Resolvers of the pseudo handles -1 .. -8; constant-initialised, so registration from
// static initialisers of other files is safe.
PseudoResolver g_pseudo[8] = {};

PseudoResolver pseudo_resolver(HANDLE h) {
  auto v = reinterpret_cast<intptr_t>(h);
  // -1 maps to g_pseudo[0] and -8 to g_pseudo[7]; an unregistered value yields null.
  return v < 0 && v >= -8 ? g_pseudo[-v - 1] : nullptr;
}

// Full access, as a pseudo handle has on Windows.
constexpr DWORD kPseudoAccess = 0x001FFFFF;

}  // namespace

void register_pseudo_handle(HANDLE h, PseudoResolver resolve) {
  auto v = reinterpret_cast<intptr_t>(h);
  // Values outside -8 .. -1 are ignored.
  if (v < 0 && v >= -8) g_pseudo[-v - 1] = resolve;
}

HANDLE handle_insert(std::shared_ptr<Object> obj, DWORD access, bool inherit) {
  return table().insert(std::move(obj), access, inherit);
}

std::shared_ptr<Object> handle_get(HANDLE h) {
  if (PseudoResolver r = pseudo_resolver(h)) return r();
  return table().get(h);
}

DWORD handle_access(HANDLE h) {
  if (pseudo_resolver(h)) return kPseudoAccess;
  DWORD a = 0;
  // Returns 0 both for an unknown handle and for one that was granted no access.
  return table().get(h, &a) ? a : 0;
}

bool handle_close(HANDLE h) {
  bool prot = false;
  auto obj = table().remove(h, &prot);
  if (!obj) return false;
  // Runs after remove has returned and released the lock, so on_handle_closed may use the table
  // again.
  obj->on_handle_closed();
  return true;
}

DWORD copy_out(std::wstring_view text, LPWSTR buffer, DWORD size) {
  // When the buffer is null or too small, returns the size needed including the terminator: 4 for
  // "abc" with size 3. On success it returns the length without the terminator: 3 for "abc" with
  // size 4.
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD error_from_errno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // Any errno not listed becomes a general failure.
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

namespace {
// Each thread keeps its own last error.
thread_local DWORD t_last_error = 0;
}

DWORD WINAPI GetLastError(void) { return t_last_error; }
void WINAPI SetLastError(DWORD e) { t_last_error = e; }

BOOL WINAPI CloseHandle(HANDLE h) {
  // Closing a registered pseudo handle succeeds and changes nothing.
  if (pseudo_resolver(h)) return TRUE;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  if (!handle_close(h)) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE h, LPDWORD flags) {
  DWORD f = 0;
  // Pseudo handles are not resolved here, so they fail as invalid handles.
  if (!table().flags(h, &f)) return fail(ERROR_INVALID_HANDLE);
  if (flags) *flags = f;
  return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  if (!table().flags(h, nullptr, mask, flags, true)) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE src_process, HANDLE src, HANDLE dst_process, LPHANDLE out, DWORD access,
                            BOOL inherit, DWORD options) {
  // Handles are duplicated within this process only; another process gets its own copy
  // by opening the named object or by inheritance.
  const HANDLE self = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
  // Only the current-process pseudo handle -1 is accepted, for either process.
  if (src_process != self || dst_process != self) return fail(ERROR_NOT_SUPPORTED);
  DWORD granted = 0;
  std::shared_ptr<Object> obj;
  if (PseudoResolver r = pseudo_resolver(src)) {
    obj = r();
    granted = kPseudoAccess;
  } else {
    obj = table().get(src, &granted);
  }
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  // Same access copies the rights granted to src, which is full access for a pseudo handle.
  if (options & DUPLICATE_SAME_ACCESS) access = granted;
  // With out null, no handle is created.
  if (out) *out = handle_insert(obj, access, inherit != FALSE);
  // The source is closed only after the new handle exists, and obj keeps the object alive through
  // the close.
  if (options & DUPLICATE_CLOSE_SOURCE) handle_close(src);
  return TRUE;
}

}  // extern "C"
