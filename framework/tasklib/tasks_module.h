// The task library's way into the task core of tyktaskrun.dll (loaded on first use): the
// tasks core module, its default processor and scheduler, and the performance-logger
// storage module. Each version check runs once per process.
#pragma once
#include <memory>

#include "tyk/mi/module_lifetime.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

namespace detail {

struct tasks_library_descriptor {
  static constexpr const char* name = "tyktaskrun.dll";
};

// The module's factory and lifetime object, reached in tyktaskrun.dll.
std::shared_ptr<tasks_core_module> get_tasks_module();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The tasks core module. tyk::exceptions::error "Tasks module alredy destroyed" when it
// is gone (after the module interfaces were torn down at process exit); on the first
// success its version must be 6, else tyk::WrongIfcVersion.
std::shared_ptr<tasks_core_module> get_tasks_core_module();

// A processor's interface version must be 4 (tyk::WrongIfcVersion otherwise).
void check_task_processor_version(const task_processor_ifc& processor);

}  // namespace detail

// The core's default processor (version 4) and scheduler (version 9).
std::shared_ptr<task_processor_ifc> get_default_task_processor();
std::shared_ptr<task_scheduler_ifc> get_default_task_scheduler();

namespace performance_logger {

struct performance_logger_storage_library_descriptor {
  static constexpr const char* name = "tyktaskrun.dll";
};

std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The performance logger. tyk::exceptions::error "Task preformance logger storage module
// alredy destroyed" when the module is gone; on first use the module's version must be
// 3 and the logger's 4.
std::shared_ptr<performance_logger_ifc> get_performance_logger();

}  // namespace performance_logger

namespace detail {
using performance_logger::get_performance_logger;
}  // namespace detail

}  // namespace tyk::tasklib
