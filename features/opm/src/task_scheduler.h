// Named timed tasks of the messaging engine. One scheduler thread sleeps until the
// earliest due task (or until it is woken) and starts every due task on the task
// library's default processor; a task function runs there, never on the scheduler
// thread, and sets the delay of its next run in milliseconds, or the maximum duration
// to end the task. One task never runs twice at once; different tasks may.
//
// Times: delays in milliseconds; run times in 100-ns units since 1970-01-01 UTC on the
// system clock; GetNextRunTime and the log lines in whole seconds.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "tasklib/task_container.h"

class ITaskHolder {
 public:
  // Removes the task (waiting for a run in progress, which is then the last) and
  // destroys the holder. Never from inside the task's own function.
  virtual void Release() = 0;

 protected:
  ~ITaskHolder() = default;
};

struct TaskHolderRelease {
  void operator()(ITaskHolder* holder) const { holder->Release(); }
};
using TaskHolderPtr = std::unique_ptr<ITaskHolder, TaskHolderRelease>;

// (task id, next delay): the function sets the delay; left as it is (the maximum
// duration), the task ends.
using TaskFunction = std::function<void(const std::string&, std::chrono::milliseconds&)>;

class ITaskScheduler {
 public:
  // Throws std::invalid_argument "Scheduler contains this id (<id>)." for an id in use.
  virtual TaskHolderPtr AddTask(const std::string& id, const std::chrono::milliseconds& delay,
                                const TaskFunction& function) = 0;
  virtual bool HasTask(const std::string& id) = 0;
  // Seconds since 1970 of the next run; 922,337,203,685 while the task runs; the
  // maximum 64-bit value for an unknown id.
  virtual int64_t GetNextRunTime(const std::string& id) = 0;
  // Ends the scheduler thread (for good); waiting tasks are not started.
  virtual void Stop() = 0;

 protected:
  ~ITaskScheduler() = default;
};

class ITaskSchedulerDisposer {
 public:
  virtual void RemoveTask(const std::string& id) = 0;

 protected:
  ~ITaskSchedulerDisposer() = default;
};

// What a run tells the scheduler when it ends.
class ITaskSchedulerInternal {
 public:
  virtual void WakeUp() = 0;
  // Erases the finished task of that id (a newer task of the same id stays).
  virtual void EraseTask(const std::string& id) = 0;

 protected:
  ~ITaskSchedulerInternal() = default;
};

class CTaskScheduler final : public ITaskScheduler,
                             public ITaskSchedulerDisposer,
                             public ITaskSchedulerInternal,
                             public tyk::log::logging_base {
 public:
  struct Factory {
    // A scheduler with its thread running.
    virtual std::shared_ptr<ITaskScheduler> Create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  struct TaskData;
  class Task;

  explicit CTaskScheduler(std::shared_ptr<tyk::log::ILogger> logger);
  // Cancels and awaits the runs in progress, then stops the thread. Every holder must
  // have been released before.
  ~CTaskScheduler();
  CTaskScheduler(const CTaskScheduler&) = delete;
  CTaskScheduler& operator=(const CTaskScheduler&) = delete;

  TaskHolderPtr AddTask(const std::string& id, const std::chrono::milliseconds& delay,
                        const TaskFunction& function) override;
  bool HasTask(const std::string& id) override;
  int64_t GetNextRunTime(const std::string& id) override;
  void Stop() override;
  void RemoveTask(const std::string& id) override;
  void WakeUp() override;
  void EraseTask(const std::string& id) override;

 private:
  void StartThread();
  void Run();
  // On the scheduler thread, without mutex_: hands a task marked running to the task
  // processor; throws when it cannot.
  void ExecuteTask(const std::shared_ptr<TaskData>& task);
  // Logs a due time when debug output is on.
  void LogTime(const char* format, const std::string* id, int64_t time);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<std::thread> thread_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> stop_{false};
  std::map<std::string, std::shared_ptr<TaskData>> tasks_;
  std::shared_ptr<tyk::tasklib::task_container> container_;
};
