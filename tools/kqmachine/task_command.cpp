// "kqmachine task": the machine's scheduled tasks as the Task Scheduler keeps them.
#include <cstdio>
#include <functional>
#include <string>

#include "commands.h"
#include "kq/machine/tasks.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace text = kq::text;

// Exit status 2 marks a malformed command line; the verbs below return 1 only when the scheduler
// layer throws task_error.
int usage() {
  std::fputs(
      "usage: kqmachine task list [<folder>]\n"
      "       kqmachine task show <path>\n"
      "       kqmachine task run|stop|enable|disable <path>\n",
      stderr);
  return 2;
}

// Maps the numeric task state onto five names by index; 0 and any value of 5 or more both print as
// UNKNOWN.
const char* state_name(uint32_t s) {
  static const char* names[] = {"UNKNOWN", "DISABLED", "QUEUED", "READY", "RUNNING"};
  return s < 5 ? names[s] : "UNKNOWN";
}

// One tab-separated line per task: path, state name, enabled or disabled, and a fourth "hidden"
// column only for hidden tasks, so the number of columns varies between lines.
void print(const machine::TaskRecord& t) {
  std::printf("%s\t%s\t%s%s\n", text::to_utf8(t.path).c_str(), state_name(t.state()), t.enabled ? "enabled" : "disabled",
              t.hidden ? "\thidden" : "");
}

}  // namespace

int task_command(const Args& args) {
  if (args.empty()) return usage();
  // Every scheduler failure arrives as task_error and becomes exit status 1 in the catch below;
  // usage errors return 2 without reaching it.
  try {
    if (args[0] == L"list") {
      if (args.size() > 2) return usage();
      std::wstring root = args.size() == 2 ? args[1] : L"\\";
      // Checking the root first turns a missing folder into an error instead of an empty listing.
      if (!machine::find_task_folder(root)) throw machine::task_error(0x80070002, "no folder " + text::to_utf8(root));
      // std::function rather than auto so the lambda can call itself; the walk is depth-first, a
      // folder's own tasks before each subfolder's.
      std::function<void(const std::wstring&)> walk = [&](const std::wstring& folder) {
        for (const auto& t : machine::list_tasks(folder, true)) print(t);
        for (const auto& sub : machine::list_task_folders(folder)) walk(sub);
      };
      walk(root);
      return 0;
    }
    // Every verb other than list takes exactly one path.
    if (args.size() != 2) return usage();
    const std::wstring& path = args[1];
    if (args[0] == L"run") {
      auto inst = machine::run_task(path);
      std::printf("%s\n", text::to_utf8(inst.guid).c_str());
    } else if (args[0] == L"stop") {
      std::printf("%d\n", machine::stop_task(path));
    } else if (args[0] == L"enable" || args[0] == L"disable") {
      machine::set_task_enabled(path, args[0] == L"enable");
    } else if (args[0] != L"show") {
      return usage();
    }
    // run, stop, enable and disable fall through to this lookup after acting, so a task that
    // cannot be found afterwards still ends in exit 1; show prints the full record, enable and
    // disable reprint the summary line, and run and stop print nothing more.
    auto t = machine::find_task(path);
    if (!t) throw machine::task_error(0x80070002, "no task " + text::to_utf8(path));
    if (args[0] == L"show") {
      std::printf("Path: %s\nState: %s\nEnabled: %s\nHidden: %s\nAuthor: %s\nAction: %s %s\nLast result: 0x%X\n",
                  text::to_utf8(t->path).c_str(), state_name(t->state()), t->enabled ? "yes" : "no",
                  t->hidden ? "yes" : "no", text::to_utf8(t->author).c_str(), text::to_utf8(t->command).c_str(),
                  text::to_utf8(t->arguments).c_str(), static_cast<unsigned>(t->last_result));
      for (const auto& i : machine::task_instances(t->path)) std::printf("Instance: %s\n", text::to_utf8(i.guid).c_str());
    } else if (args[0] == L"enable" || args[0] == L"disable") {
      print(*t);
    }
  } catch (const machine::task_error& e) {
    // The code is printed as eight hex digits, e.g. a task_error built with 0x80070002 ends its
    // line with (0x80070002).
    std::fprintf(stderr, "ERROR: %s (0x%08X)\n", e.what(), static_cast<unsigned>(e.code()));
    return 1;
  }
  return 0;
}

}  // namespace kqmachine
