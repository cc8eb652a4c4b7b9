// Task containers: the tasks one owner started, to cancel them all and wait until every
// one has ended (before the owner goes, or at process exit).
//
//   auto tasks = tyk::tasklib::make_task_container();
//   t->submit(tasks->low_level());
//   ...
//   tasks->cancel_and_wait(universal_timeout::never());  // also done by its destructor
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

class task_container_low_level_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 2;
  // Keeps the task until it ends; a closed container cancels it instead.
  virtual void add(const std::shared_ptr<task_ifc>& task) = 0;
  virtual void task_ended(const std::shared_ptr<task_ifc>& task) = 0;
  // Closes for good and cancels the tasks kept; later calls do nothing.
  virtual void close_and_cancel() = 0;
  // True when every task kept (but one the calling thread runs) has completed in time.
  virtual bool wait(universal_timeout timeout) = 0;
};

class low_level_task_container final
    : public tyk::sdk::implements<low_level_task_container, task_container_low_level_ifc> {
 public:
  explicit low_level_task_container(std::string name);
  ~low_level_task_container() override;
  low_level_task_container(const low_level_task_container&) = delete;
  low_level_task_container& operator=(const low_level_task_container&) = delete;

  void add(const std::shared_ptr<task_ifc>& task) override;
  void task_ended(const std::shared_ptr<task_ifc>& task) override;
  void close_and_cancel() override;
  bool wait(universal_timeout timeout) override;

 private:
  // The first live task that the calling thread does not run itself.
  std::shared_ptr<task_ifc> next_to_wait_for();
  void remove_live(task_ifc* task);

  CRITICAL_SECTION lock_;
  std::string name_;
  bool closed_ = false;
  std::vector<std::shared_ptr<task_ifc>> live_;
  std::vector<std::shared_ptr<task_state_ifc>> pending_;  // of ended tasks, not yet seen signalled
};

class task_container_ifc : public task_container_low_level_ifc {
 public:
  virtual std::shared_ptr<low_level_task_container> low_level() = 0;
};

class task_container final : public tyk::sdk::implements<task_container, task_container_ifc> {
 public:
  explicit task_container(std::string name = {});
  // Closes, cancels and waits without limit for every task kept.
  ~task_container() override;
  task_container(const task_container&) = delete;
  task_container& operator=(const task_container&) = delete;

  void add(const std::shared_ptr<task_ifc>& task) override { container_->add(task); }
  void task_ended(const std::shared_ptr<task_ifc>& task) override { container_->task_ended(task); }
  void close_and_cancel() override { container_->close_and_cancel(); }
  bool wait(universal_timeout timeout) override { return container_->wait(timeout); }
  std::shared_ptr<low_level_task_container> low_level() override { return container_; }

  // close_and_cancel, then wait: true when everything ended in time.
  bool cancel_and_wait(universal_timeout timeout);

 private:
  std::shared_ptr<low_level_task_container> container_;
};

std::shared_ptr<task_container> make_task_container();

namespace detail {
// The library's own container, "module_task_container": cancelled and awaited at exit
// before the modules go.
std::shared_ptr<task_container> module_task_container();
}  // namespace detail

}  // namespace tyk::tasklib
