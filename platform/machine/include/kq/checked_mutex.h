// A std::mutex that, in debug builds, knows the thread that holds it, so that code that
// must run under it can say so in a check (assert_held) rather than in a comment alone.
// With NDEBUG it is the mutex alone. Lockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any take it.
#pragma once
#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace kq {

class checked_mutex {
 public:
  void lock() {
    mutex_.lock();
    note_owner();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    note_owner();
    return true;
  }
  void unlock() {
    forget_owner();
    mutex_.unlock();
  }
  void assert_held() const {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
#ifndef NDEBUG
  void note_owner() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void forget_owner() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  std::atomic<std::thread::id> owner_{};
#else
  void note_owner() {}
  void forget_owner() {}
#endif
  std::mutex mutex_;
};

}  // namespace kq
