// The library's two modules: the tasks core (states, processors, the scheduler) and the
// performance-logger storage, which sums up the runs of each task name. Both, their
// lifetime objects and the engine live until the process ends: the library stays
// mapped once loaded (linked with -z nodelete), since its worker threads run in it.
#include <windows.h>

#include <string>
#include <unordered_map>

#include "engine.h"
#include "tyk/sdk/pinned.h"

namespace taskrun {

namespace {

using tyk::sdk::keep;

class tasks_module final : public tyk::sdk::implements_module<tasks_module, tasks_core_module> {
 public:
  const char* module_name() override { return "tyktaskrun"; }
  std::shared_ptr<task_state_ifc> create_task_state() override { return std::make_shared<task_state>(); }
  std::shared_ptr<task_processor_ifc> default_processor() override {
    static const std::shared_ptr<processor>& object = keep(std::make_shared<processor>(nullptr, "default"));
    return object;
  }
  std::shared_ptr<task_processor_ifc> create_processor(const std::shared_ptr<task_processor_thread_policy_ifc>& policy,
                                                       const std::string& name) override {
    return std::make_shared<processor>(policy, name);
  }
  std::shared_ptr<task_scheduler_ifc> default_scheduler() override { return shared_scheduler(); }
};

// Names beyond this many are not kept (a name made of changing text must not grow the
// table without end).
constexpr size_t kMaxNames = 4096;

class performance_logger final : public tyk::sdk::implements<performance_logger, performance_logger_ifc> {
 public:
  performance_logger() { InitializeCriticalSection(&lock_); }
  ~performance_logger() override { DeleteCriticalSection(&lock_); }
  performance_logger(const performance_logger&) = delete;
  performance_logger& operator=(const performance_logger&) = delete;

  void log_task_run(uint32_t kind, const char* name, uint64_t start_time, double start_seconds, double elapsed_seconds,
                    double processor_seconds, const uint64_t* statistics) override {
    std::string key = name ? name : "";
    hold lock(lock_);
    auto found = runs_.find(key);
    if (found == runs_.end()) {
      if (runs_.size() >= kMaxNames) return;
      found = runs_.emplace(std::move(key), performance_summary{}).first;
    }
    performance_summary& summary = found->second;
    ++summary.runs;
    summary.elapsed_seconds += elapsed_seconds;
    summary.processor_seconds += processor_seconds;
    summary.last_kind = kind;
    summary.last_start_time = start_time;
    summary.last_start_seconds = start_seconds;
    summary.last_elapsed_seconds = elapsed_seconds;
    summary.last_processor_seconds = processor_seconds;
    summary.last_statistics_valid = statistics != nullptr;
    for (int i = 0; i < 4; ++i) summary.last_statistics[i] = statistics ? statistics[i] : 0;
    if (statistics) ++summary.runs_with_statistics;
  }

  bool summary(const char* name, performance_summary* out) {
    hold lock(lock_);
    auto found = runs_.find(name ? name : "");
    if (found == runs_.end()) return false;
    *out = found->second;
    return true;
  }

 private:
  CRITICAL_SECTION lock_;
  std::unordered_map<std::string, performance_summary> runs_;
};

class performance_storage final
    : public tyk::sdk::implements_module<performance_storage, performance_logger_storage_module> {
 public:
  std::shared_ptr<performance_logger_ifc> logger() override { return logger_; }
  performance_logger& records() { return *logger_; }

 private:
  std::shared_ptr<performance_logger> logger_ = std::make_shared<performance_logger>();
};

const std::shared_ptr<tyk::sdk::library_lifetime>& tasks_lifetime() {
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

const std::shared_ptr<tyk::sdk::library_lifetime>& performance_lifetime() {
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

const std::shared_ptr<tasks_module>& the_tasks_module() {
  return tyk::sdk::pinned_module<tasks_module>(tasks_lifetime());
}

const std::shared_ptr<performance_storage>& the_performance_storage() {
  return tyk::sdk::pinned_module<performance_storage>(performance_lifetime());
}

}  // namespace

std::shared_ptr<scheduler> shared_scheduler() {
  static const auto& object = keep(std::make_shared<scheduler>());
  return object;
}

scheduler& the_scheduler() { return *shared_scheduler(); }

}  // namespace taskrun

std::shared_ptr<tyk::tasklib::tasks_core_module> tyk_tasklib_detail_get_tasks_module() {
  return taskrun::the_tasks_module();
}

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_tasklib_detail_GetModuleLifetimeObject() {
  return taskrun::tasks_lifetime();
}

std::shared_ptr<tyk::tasklib::performance_logger_storage_module>
tyk_tasklib_performance_logger_get_performance_logger_storage_module() {
  return taskrun::the_performance_storage();
}

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_tasklib_performance_logger_GetModuleLifetimeObject() {
  return taskrun::performance_lifetime();
}

bool tyk_taskrun_performance_summary(const char* name, tyk::tasklib::performance_summary* summary) {
  return summary && taskrun::the_performance_storage()->records().summary(name, summary);
}
