// The parts of a task that the maker's libraries' own small tasks answer alike: no
// container, queue or statistics, and run by the first that claims it.
#pragma once
#include <atomic>
#include <memory>

#include "tyk/tasklib/tasks_core.h"

namespace tyk::sdk {

template <class Impl>
class plain_task : public implements<Impl, tyk::tasklib::task_ifc> {
 public:
  std::shared_ptr<tyk::tasklib::task_container_low_level_ifc> container() override { return {}; }
  bool try_claim() override { return !claimed_.exchange(true); }
  void set_queue(tyk::tasklib::task_queue_ifc*) override {}
  void add_statistics(const tyk::tasklib::thread_times_sample&, const tyk::tasklib::thread_times_sample&) override {}
  void set_statistics(const tyk::tasklib::runnable_statistics&) override {}
  tyk::tasklib::runnable_statistics statistics() override { return {}; }

 private:
  std::atomic<bool> claimed_{false};
};

}  // namespace tyk::sdk
