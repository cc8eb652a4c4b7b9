// A machine whose system folder holds the routing core, the serialization module and the
// task core; and a latch for values that arrive on the core's threads.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace routing_test {

class RoutingTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})");
  }
};

// Values handed over from other threads, waited for with a generous bound.
template <class T>
class Arrivals {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> hold(lock_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  bool wait_for(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return values_.size() >= count; });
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
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

}  // namespace routing_test
