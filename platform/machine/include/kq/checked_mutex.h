// A std::mutex that knows the thread that holds it, so that code that must run under it
// can say so in a check (assert_held) rather than in a comment alone. The check runs in
// every build: the owner is one relaxed store at lock and one at unlock. Lockable:
// std::lock_guard, std::unique_lock and std::condition_variable_any take it.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "kq/invariant.h"

namespace kq {

class checked_mutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  void assert_held() const { KQ_INVARIANT(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()); }

 private:
  std::atomic<std::thread::id> owner_{};
  std::mutex mutex_;
};

}  // namespace kq
