#include "tyk/sdk/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tyk::sdk {

worker_pool::worker_pool(std::string name, size_t max_threads, size_t keep)
    : name_(std::move(name)), max_threads_(max_threads ? max_threads : 1), keep_(keep) {}

void worker_pool::post(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      start = true;
    }
  }
  if (start) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> hold(lock_);
      --threads_;
      std::fprintf(stderr, "%s: cannot start a worker: %s\n", name_.c_str(), e.what());
    }
  }
  ready_.notify_one();
}

size_t worker_pool::threads() {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_;
}

void worker_pool::work() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woken = true;
      // The workers kept wait without a time-out: an idle pool wakes nobody.
      if (threads_ > keep_) woken = ready_.wait_for(hold, std::chrono::minutes(1), [this] { return !jobs_.empty(); });
      else ready_.wait(hold, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken && threads_ > keep_) {
        --threads_;
        return;
      }
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a job failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a job failed\n", name_.c_str());
    }
    job = nullptr;
    hold.lock();
  }
}

}  // namespace tyk::sdk
