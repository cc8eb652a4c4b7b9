// The engine's reader/writer lock. Both holds are recursive per thread (told apart by
// their Windows thread id); writers are preferred: once a writer has entered, threads
// without a shared hold wait for it, while a thread that already reads may take further
// shared holds and release them freely, so the writer can always finish waiting. Neither
// an upgrade nor a downgrade is supported. A release by a thread without such a hold
// changes nothing and is logged (level 7); a hold count that would overflow throws
// std::system_error (resource_unavailable_try_again).
//
// Hold it through std::unique_lock and std::shared_lock, or basic_shared_lock_ptr below.
#pragma once
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

namespace tyk::nevo {

class rw_recursive_mutex {
 public:
  rw_recursive_mutex() = default;
  rw_recursive_mutex(const rw_recursive_mutex&) = delete;
  rw_recursive_mutex& operator=(const rw_recursive_mutex&) = delete;

  void lock();
  // Takes the lock exclusively only when that needs no wait: the calling thread holds it
  // exclusively already, or nobody holds it or waits to write.
  bool try_lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Diagnostics: a writer waits for readers to leave or holds the lock.
  bool writer_entered() const;

 private:
  std::mutex table_lock_;             // guards readers_; always taken before gate_lock_
  std::map<DWORD, DWORD> readers_;    // thread id -> its unreleased shared holds (at least 1)
  std::atomic<DWORD> writer_{0};      // the thread holding the lock exclusively; 0: none
  DWORD write_count_ = 0;             // the writer's unreleased exclusive holds
  mutable std::mutex gate_lock_;      // guards the fields below and both waits
  std::condition_variable drain_gate_;  // an entered writer waits here for readers to leave
  std::condition_variable entry_gate_;  // new readers and writers wait here while a writer has entered
  DWORD reader_count_ = 0;            // threads holding the lock shared (one per table entry)
  bool write_entered_ = false;        // a writer waits for readers to leave or holds the lock
};

// A pointer handed over together with a shared hold of the lock that guards what it points
// to: the holder releases the hold when it is done (unlock, or its destructor, also when it
// leaves by an exception), on the thread that took it. A null pointer comes without a hold.
template <class T>
class basic_shared_lock_ptr {
 public:
  basic_shared_lock_ptr() = default;
  // Takes over a shared hold the caller's thread has already taken on `lock` (none for null).
  basic_shared_lock_ptr(std::shared_ptr<T> target, rw_recursive_mutex& lock, std::adopt_lock_t)
      : target_(std::move(target)), lock_(&lock), owns_(target_ != nullptr) {}
  basic_shared_lock_ptr(basic_shared_lock_ptr&& other) noexcept
      : target_(std::move(other.target_)), lock_(other.lock_), owns_(other.owns_) {
    other.owns_ = false;
  }
  basic_shared_lock_ptr& operator=(basic_shared_lock_ptr&& other) noexcept {
    if (this != &other) {
      unlock();
      target_ = std::move(other.target_);
      lock_ = other.lock_;
      owns_ = other.owns_;
      other.owns_ = false;
    }
    return *this;
  }
  ~basic_shared_lock_ptr() { unlock(); }

  // Releases the hold now (the destructor then releases nothing).
  void unlock() {
    if (owns_) {
      owns_ = false;
      lock_->unlock_shared();
    }
  }
  bool owns_lock() const { return owns_; }
  T* get() const { return target_.get(); }
  T* operator->() const { return target_.get(); }
  T& operator*() const { return *target_; }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  std::shared_ptr<T> target_;
  rw_recursive_mutex* lock_ = nullptr;
  bool owns_ = false;
};

// A pointer to a record its owner keeps, for basic_shared_lock_ptr (which then owns the
// hold, not the record).
template <class T>
std::shared_ptr<T> held_record(T* record) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), record);
}

// A record its owner keeps, handed out with a shared hold of the lock that guards it.
template <class T>
using locked_record = basic_shared_lock_ptr<const T>;

// Takes a shared hold of `lock` and looks a record up with `find` (a pointer, or null):
// the record with the hold, or the empty pointer with the hold released.
template <class Find>
auto find_locked(rw_recursive_mutex& lock, Find&& find) {
  using record = std::remove_pointer_t<decltype(find())>;
  std::shared_lock<rw_recursive_mutex> hold(lock);
  record* found = find();
  if (!found) return basic_shared_lock_ptr<record>();
  hold.release();
  return basic_shared_lock_ptr<record>(held_record(found), lock, std::adopt_lock);
}

}  // namespace tyk::nevo
