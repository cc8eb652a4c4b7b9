// Values that handlers or other threads hand over to a test, in the order they came, with
// bounded waits for them (a bound a passing test never reaches).
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kq::testing {

template <class T>
class Arrivals {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> hold(lock_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Until at least `count` values came.
  bool wait_for(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return values_.size() >= count; });
  }
  // Until `value` is among them.
  bool wait_until_has(const T& value, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return contains(value); });
  }
  bool has(const T& value) {
    std::lock_guard<std::mutex> hold(lock_);
    return contains(value);
  }
  std::vector<T> values() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_.size();
  }

 private:
  bool contains(const T& value) const { return std::find(values_.begin(), values_.end(), value) != values_.end(); }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

}  // namespace kq::testing
