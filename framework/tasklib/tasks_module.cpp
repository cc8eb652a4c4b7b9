/*
 * Binds the library's entry points to functions exported by a delay-loaded DLL, each found by its
 * export name. The core module and the logger storage module are fetched through require_module,
 * which takes the message used when the module has already been destroyed and the version it
 * requires. The default processor, the scheduler and the logger each have their version checked
 * only once per process, behind one atomic flag each.
 */
#include "tasklib/tasks_module.h"

#include <atomic>

#include "exceptions/exceptions.h"
#include "lifetime/lifetime_object.h"
#include "mi/delay_load.h"
#include "mi/module_interface.h"
#include "mi/version_check.h"
#include "tasklib/cancellation.h"

namespace tyk::tasklib {

namespace {

// These are the messages require_module reports when a module has already been destroyed.
constexpr char kTasksModuleGone[] = "Tasks module alredy destroyed";
constexpr char kStorageModuleGone[] = "Task preformance logger storage module alredy destroyed";

// constinit makes the library object constant-initialized, so the imports below can refer to it
// during static initialization.
constinit tyk::mi::delay_load::library g_taskrun("tyktaskrun.dll");
tyk::mi::delay_load::import g_get_tasks_module(g_taskrun, "tyk_tasklib_detail_get_tasks_module");
tyk::mi::delay_load::import g_tasks_lifetime(g_taskrun, "tyk_tasklib_detail_GetModuleLifetimeObject");
tyk::mi::delay_load::import g_get_storage_module(g_taskrun,
                                                 "tyk_tasklib_performance_logger_get_performance_logger_storage_module");
tyk::mi::delay_load::import g_storage_lifetime(g_taskrun, "tyk_tasklib_performance_logger_GetModuleLifetimeObject");
tyk::mi::delay_load::import g_this_cancellation(g_taskrun, "get_this_taskcancellation");

using tasks_module_interface =
    tyk::mi::ModuleInterface<tasks_core_module, &detail::get_tasks_module, &detail::GetModuleLifetimeObject,
                             detail::tasks_library_descriptor>;
using storage_module_interface =
    tyk::mi::ModuleInterface<performance_logger_storage_module,
                             &performance_logger::get_performance_logger_storage_module,
                             &performance_logger::GetModuleLifetimeObject,
                             performance_logger::performance_logger_storage_library_descriptor>;

// There is one flag per kind of object, each set by check_once after its first check.
std::atomic<bool> g_processor_checked{false};
std::atomic<bool> g_scheduler_checked{false};
std::atomic<bool> g_logger_checked{false};

}  // namespace

namespace detail {

std::shared_ptr<tasks_core_module> get_tasks_module() {
  // call is given the declared type of the export to call it through.
  return g_get_tasks_module.call<decltype(::tyk_tasklib_detail_get_tasks_module)>();
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_tasks_lifetime.call<decltype(::tyk_tasklib_detail_GetModuleLifetimeObject)>();
}

std::shared_ptr<tasks_core_module> get_tasks_core_module() {
  return tyk::mi::require_module<tasks_module_interface>(kTasksModuleGone, tasks_core_module::version);
}

void check_task_processor_version(const task_processor_ifc& processor) {
  tyk::mi::check_versions(processor);
}

task_cancellation_context* this_task_cancellation() {
  return g_this_cancellation.call<decltype(::get_this_taskcancellation)>();
}

}  // namespace detail

std::shared_ptr<task_processor_ifc> get_default_task_processor() {
  std::shared_ptr<task_processor_ifc> processor = detail::get_tasks_core_module()->default_processor();
  // Only the first processor fetched is checked; later calls skip the check.
  tyk::mi::check_once(g_processor_checked, [&] { detail::check_task_processor_version(*processor); });
  return processor;
}

std::shared_ptr<task_scheduler_ifc> get_default_task_scheduler() {
  std::shared_ptr<task_scheduler_ifc> scheduler = detail::get_tasks_core_module()->default_scheduler();
  tyk::mi::check_once(g_scheduler_checked, [&] { tyk::mi::check_versions(*scheduler); });
  return scheduler;
}

namespace performance_logger {

std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module() {
  return g_get_storage_module.call<decltype(::tyk_tasklib_performance_logger_get_performance_logger_storage_module)>();
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_storage_lifetime.call<decltype(::tyk_tasklib_performance_logger_GetModuleLifetimeObject)>();
}

std::shared_ptr<performance_logger_ifc> get_performance_logger() {
  std::shared_ptr<performance_logger_ifc> logger =
      tyk::mi::require_module<storage_module_interface>(kStorageModuleGone, performance_logger_storage_module::version)->logger();
  // A null logger is returned without a check, so its flag stays unset and a later non-null logger
  // still gets checked.
  if (!logger) return logger;
  tyk::mi::check_once(g_logger_checked, [&] { tyk::mi::check_versions(*logger); });
  return logger;
}

}  // namespace performance_logger

}  // namespace tyk::tasklib
