// A task queue: tasks run strictly one after the other, in the order they were stored,
// by one draining thread at a time. Past 1024 stored tasks a producer waits up to 5 s
// for room, then stores anyway.
//
//   if (queue->store(t)) processor->submit(make_task("drain", [=] { queue->run_all_stored_tasks(processor); }), false);
#pragma once
#include <windows.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

class task_queue final : public tyk::sdk::implements<task_queue, task_queue_ifc> {
 public:
  static constexpr size_t soft_capacity = 1024;
  static constexpr DWORD producer_wait_ms = 5000;

  explicit task_queue(std::string name = {}, uint32_t max_drainers = 1);
  ~task_queue() override;
  task_queue(const task_queue&) = delete;
  task_queue& operator=(const task_queue&) = delete;

  // Throws canceled_exception when the producer's own task is cancelled while it waits
  // for room.
  bool store(const std::shared_ptr<task_ifc>& task) override;
  void run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) override;

 private:
  // -1 time-out, the handle's index, -2 cancelled (through the task core), -3 failed.
  int wait_for_room();
  void leave_drainers();

  std::string name_;
  HANDLE not_full_;  // manual reset, signalled while there is room
  CRITICAL_SECTION lock_;
  std::deque<std::shared_ptr<task_ifc>> queue_;
  std::vector<DWORD> drainers_;
  uint32_t max_drainers_;
};

}  // namespace tyk::tasklib
