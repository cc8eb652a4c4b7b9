// The Task Scheduler as the task optimisation reaches it: version 2.0 (ITaskService), or
// version 1.0 (ITaskScheduler) where 2.0 is missing. One client per operation, on the
// calling thread; it joins the process's multithreaded apartment for its lifetime (a
// thread that runs a single-threaded one keeps it). Every failure is an HRESULT.
#pragma once
#include <windows.h>
#include <mstask.h>
#include <taskschd.h>

#include <cstdint>

class TaskSchedulerClient {
 public:
  // Never fails: a scheduler that cannot be created leaves both pointers null.
  TaskSchedulerClient();
  ~TaskSchedulerClient();
  TaskSchedulerClient(const TaskSchedulerClient&) = delete;
  TaskSchedulerClient& operator=(const TaskSchedulerClient&) = delete;

  // The registered task of a full path ("\folder\name"; hidden tasks are not listed under
  // 2.0; 1.0 knows the root folder's work items by name). The caller releases it.
  HRESULT FindTask(const wchar_t* path, IUnknown** task);
  // TASK_STATE of 2.0; for a 1.0 task 1 (disabled) or 3 (ready); 0 for anything else.
  static int32_t GetTaskState(IUnknown* task);
  static HRESULT SetTaskEnabled(IUnknown* task, bool enable);
  // Stops the task's running instances (IRegisteredTask::Stop, else ITask::Terminate).
  static HRESULT StopTask(IUnknown* task);

 private:
  bool leaveApartment = false;
  ITaskService* taskService = nullptr;
  ITaskScheduler* taskScheduler = nullptr;
};
