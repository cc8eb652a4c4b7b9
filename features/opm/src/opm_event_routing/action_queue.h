// The messaging server's action queue: small actions run one at a time on one worker
// thread, the highest priority first and, among equal priorities, in arrival order (so a
// set and a remove of one cookie are never swapped). An action that returns false runs
// again after the next push wakes the worker. What an action throws is logged at level 7
// and the action dropped; the worker never ends by an exception.
//
// push: any thread. Starting and stopping: the owner's thread. stop lets the worker run
// what the heap holds until it finds it empty; actions left then are dropped unrun.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

namespace tyk::opm {

class task_intf {
 public:
  virtual ~task_intf() = default;
  // True when the action is finished; false when it wants to run again later.
  virtual bool run() = 0;
  // The higher runs first.
  virtual int32_t priority() = 0;
};

class executor final : public task_intf {
 public:
  executor(int32_t priority, std::function<bool()> action) : priority_(priority), action_(std::move(action)) {}
  // An empty action throws std::bad_function_call.
  bool run() override { return action_(); }
  int32_t priority() override { return priority_; }

 private:
  int32_t priority_;
  std::function<bool()> action_;
};

class action_queue {
 public:
  explicit action_queue(std::shared_ptr<tyk::log::ILogger> logger);
  // Stops the worker.
  ~action_queue();
  action_queue(const action_queue&) = delete;
  action_queue& operator=(const action_queue&) = delete;

  void push(std::unique_ptr<task_intf> action);
  // A second start is logged at level 5 and changes nothing; a thread that cannot be
  // made throws std::system_error.
  void start();
  void stop();
  // Drops what the heap holds, unrun (the worker stopped).
  void clear();

 private:
  struct entry {
    std::shared_ptr<task_intf> action;
    int32_t priority;
    uint64_t sequence;  // arrival order among equal priorities
  };
  // Heap order: the top is the highest priority, earliest arrival.
  static bool runs_later(const entry& left, const entry& right);
  void add_locked(std::shared_ptr<task_intf> action);
  void run();
  void run_one(const std::shared_ptr<task_intf>& action, std::vector<std::shared_ptr<task_intf>>& retry);

  tyk::log::logging_base log_;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::vector<entry> heap_;
  uint64_t next_sequence_ = 0;
  bool wake_flag_ = false;
  bool stop_flag_ = false;
  std::mutex thread_mutex_;
  std::thread worker_;
};

}  // namespace tyk::opm
