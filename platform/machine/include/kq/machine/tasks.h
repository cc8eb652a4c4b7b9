// Scheduled tasks of the machine: the Task Scheduler's store (folders and registered
// tasks, with their enabled and hidden flags) and its memory (running instances, last
// run and result). Table `task_folders` holds every folder ("\" and each ancestor of a
// task), `tasks` the registered tasks, `task_instances` the running instances.
//
// Image tasks are simulated: an instance runs for the task's "run_ms" (0: until it is
// stopped). The process that starts an instance commits its end when due; a reader that
// finds an instance past its time ends it itself. Changes log "task.state" (path = the
// task's path, detail = the new state number) and "task.config" (detail "enabled" or
// "disabled").
//
// Image: "tasks": [{"path": "\\Folder\\Name", "enabled", "hidden", "author",
// "description", "command", "arguments", "run_ms", "state": "ready"|"running"}] and
// "task_folders": ["\\Empty\\Folder", ...].
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

// TASK_STATE of Task Scheduler 2.0.
enum TaskState : uint32_t {
  kTaskUnknown = 0,
  kTaskDisabled = 1,
  kTaskQueued = 2,
  kTaskReady = 3,
  kTaskRunning = 4,
};

struct TaskInstance {
  std::wstring guid;  // "{xxxxxxxx-...}"
  std::wstring task;  // the task's path
  int64_t started = 0;  // FILETIME ticks
};

struct TaskRecord {
  std::wstring path;    // "\Microsoft\Windows\WindowsUpdate\Scheduled Start"
  std::wstring folder;  // "\Microsoft\Windows\WindowsUpdate" ("\" for the root)
  std::wstring name;    // "Scheduled Start"
  bool enabled = true;
  bool hidden = false;
  std::wstring author, description, command, arguments;
  int64_t run_ms = 0;
  int64_t last_run = 0;  // FILETIME ticks, 0 before the first run
  int32_t last_result = 0x41303;  // SCHED_S_TASK_HAS_NOT_RUN until it ran
  uint32_t instances = 0;         // running now
  // Running beats disabled: disabling a task does not end the instance that runs.
  TaskState state() const { return instances ? kTaskRunning : enabled ? kTaskReady : kTaskDisabled; }
};

// A refused operation; code is the HRESULT the Task Scheduler gives for it.
class task_error : public std::runtime_error {
 public:
  task_error(int32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// "\a\b" from "a\b", "\a\b\" or "\\a\\b": one leading backslash, none trailing, no empty
// parts; "\" for the root. Empty when the path holds a part that is no name.
std::wstring normalize_task_path(std::wstring_view path);

// The task (path compared without case) with its instances past their time ended.
std::optional<TaskRecord> find_task(std::wstring_view path);
// The folder's own path as stored, or nullopt when there is no such folder.
std::optional<std::wstring> find_task_folder(std::wstring_view path);
// Tasks directly in a folder, by name; hidden ones only when asked.
std::vector<TaskRecord> list_tasks(std::wstring_view folder, bool include_hidden);
// Folders directly below a folder, by name.
std::vector<std::wstring> list_task_folders(std::wstring_view folder);

// Enables or disables a task; SCHED_E... / HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when
// it does not exist. A running instance goes on running.
void set_task_enabled(std::wstring_view path, bool enabled);
// Starts an instance; an instance that runs already is the one returned (a second one is
// not started). SCHED_E_TASK_DISABLED for a disabled task.
TaskInstance run_task(std::wstring_view path);
// Ends every running instance of the task (the result of each is
// SCHED_S_TASK_TERMINATED); returns how many there were.
int stop_task(std::wstring_view path);
// Ends one instance; false when it is not running.
bool stop_task_instance(std::wstring_view guid);
// Running instances: of one task, or of all tasks (path empty).
std::vector<TaskInstance> task_instances(std::wstring_view path);
bool task_instance_running(std::wstring_view guid);

void populate_tasks(Connection& c, const Json::Value& image);

}  // namespace kq::machine
