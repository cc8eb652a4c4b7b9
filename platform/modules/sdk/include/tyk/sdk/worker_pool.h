// Worker threads of a maker's library (not the program's): jobs run in the order they
// were posted, in parallel; a worker starts when no idle one is free (up to the limit,
// then jobs wait), and workers beyond `keep` end after a minute idle. A job's exception
// is written to stderr and ends there. The pool must outlive its workers: libraries keep
// theirs until the process ends.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tyk::sdk {

class worker_pool {
 public:
  worker_pool(std::string name, size_t max_threads, size_t keep = 1);
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  void post(std::function<void()> job);
  size_t threads();

 private:
  void work();

  std::string name_;
  size_t max_threads_;
  size_t keep_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace tyk::sdk
