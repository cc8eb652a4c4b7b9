// A program that uses the task library as the service does, for the tests of what happens
// at its end and of what depends on the machine once per process.
//   fw_tasks_probe exit    a repetition and a pending schedule at the program's end
//   fw_tasks_probe clock   one measured run (the machine's processor clock may be missing)
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "lifetime/main_at_exit.h"
#include "tasklib/schedule.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tyk/tasklib/tasks_core.h"

namespace {

using namespace tyk::tasklib;
using tyk::threading::universal_timeout;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int at_exit() {
  std::atomic<int> periods{0};
  HANDLE twice = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto repetition = start_repetitive_task(
      "probe tick",
      [&] {
        if (++periods == 2) SetEvent(twice);
        return true;
      },
      unbiased_clock::now(), universal_timeout::milliseconds(5));
  WaitForSingleObject(twice, 20000);
  CloseHandle(twice);
  std::atomic<bool> pending_ran{false};
  auto pending = schedule_once(detail::module_task_container(), get_default_task_scheduler(), "probe pending",
                               [&] { pending_ran = true; }, get_default_task_processor(), universal_timeout::never());

  bool late_ran = false;
  auto late = make_task("probe late", [&] { late_ran = true; });

  // What the program's main does once its entry returned.
  tyk::main::impl::run_at_exit_actions();

  try {
    late->run(true);
    say("late run ended");
  } catch (const std::exception& e) {
    say(std::string("late run: ") + e.what() + " ran " + std::to_string(late_ran) + " done " +
        std::to_string(late->is_done()));
  }
  int seen = periods.load();
  Sleep(30);
  say("repetition done " + std::to_string(repetition->is_done()) + " cancelled " +
      std::to_string(repetition->is_canceled()) + " periods stopped " + std::to_string(periods.load() == seen));
  say("pending done " + std::to_string(pending->is_done()) + " ran " + std::to_string(pending_ran.load()));
  try {
    make_task("too late", [] {});
    say("task made");
  } catch (const std::exception& e) {
    say(std::string("task refused: ") + e.what());
  }
  try {
    get_default_task_processor();
    say("processor given");
  } catch (const std::exception& e) {
    say(std::string("processor refused: ") + e.what());
  }
  return 0;
}

int measured_run() {
  auto t = make_task("probe measured", [] {});
  get_default_task_processor()->execute(t->as_task_ifc(), true);
  using summary_function = bool (*)(const char*, performance_summary*);
  auto summary = reinterpret_cast<summary_function>(
      GetProcAddress(GetModuleHandleW(L"tyktaskrun.dll"), "tyk_taskrun_performance_summary"));
  performance_summary record{};
  if (!summary || !summary("probe measured", &record)) {
    say("no record");
    return 1;
  }
  say("runs " + std::to_string(record.runs) + " processor seconds " +
      (std::isnan(record.last_processor_seconds) ? "NaN" : "measured") + " elapsed " +
      (std::isnan(record.last_elapsed_seconds) ? "NaN" : "measured"));
  tyk::main::impl::run_at_exit_actions();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return at_exit();
  if (mode == "clock") return measured_run();
  return 2;
}
