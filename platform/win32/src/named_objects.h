// Named events, mutexes and semaphores, shared by every process of the machine.
//
// Their state lives in <root>/run/objects-1, a file every process of the machine maps:
// a table of objects (kind, namespace, name, state, the processes holding handles, the
// waiters to wake) under one process-shared robust mutex. A thread that waits on a named
// object sleeps on its own futex word inside the file, so a signaller in any process
// wakes it. A process holds one reference per object while it has handles to it; the
// references of dead processes are dropped when found, and an object nobody references
// is gone, as on Windows.
#pragma once
#include <memory>

#include "sync.h"

namespace kq::win32 {

class Segment;

// The part of a named object's proxy that the wait engine uses. Under the segment lock
// (after wait_lock(), never before).
class SharedObject {
 public:
  SharedObject(std::shared_ptr<Segment> segment, uint32_t slot) : segment_(std::move(segment)), slot_(slot) {}
  virtual ~SharedObject();
  Segment* segment() const { return segment_.get(); }

  void add_waiter(uint32_t waiter);
  void remove_waiter(uint32_t waiter);
  // True when a PulseEvent released `waiter` (consumed).
  bool take_pulse(uint32_t waiter);
  // A mutex whose owner thread or process has died is abandoned here. Returns true while
  // the mutex is owned by a live thread of another process: the engine then asks to be
  // woken when that process ends.
  bool refresh_owner();
  // Wakes the engine's waiters when the owner's process ends (pidfd, no polling).
  void watch_owner();
  // The calling thread's wake word in this object's segment and its index there; null
  // (last error set) when the segment has no free waiter slot. Call without the locks.
  Waiter* waiter(uint32_t* index);

 protected:
  std::shared_ptr<Segment> segment_;
  uint32_t slot_;
};

void segment_lock(Segment* s);
void segment_unlock(Segment* s);

enum class NamedKind : uint32_t { event = 1, mutex = 2, semaphore = 3 };
struct NamedInit {
  bool manual = false;
  bool initial = false;  // event set / mutex owned by the caller
  LONG count = 0;
  LONG maximum = 0;
};
// Create*W with a name: the existing object (last error ERROR_ALREADY_EXISTS, `init`
// ignored) or a new one; null with the last error on failure.
HANDLE named_create(NamedKind kind, LPCWSTR name, const NamedInit& init, DWORD access, bool inherit);
// Open*W: ERROR_FILE_NOT_FOUND when no such object exists.
HANDLE named_open(NamedKind kind, LPCWSTR name, DWORD access, bool inherit);

}  // namespace kq::win32
