// A program built with the framework that prints the order in which its process-wide
// objects, at-exit actions and on-exit callbacks end, for the lifetime tests.
//   fw_exit_probe exit    the program's exit sequence, with a library's objects in it
//   fw_exit_probe unload  on_zentu_dll_unload, then the runtime's exit
#include <dlfcn.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "lifetime/lifetime_object.h"
#include "lifetime/main_at_exit.h"
#include "utils/on_exit_callbacks.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Logged {
  explicit Logged(std::string n) : name(std::move(n)) {}
  ~Logged() { say("destroy " + name); }
  std::string name;
};

auto make(const char* name) {
  return [name] { return new Logged(name); };
}

tyk::lifetime::lifetime_object<Logged> o301001, o250000, o200999_older, o200999_newer, o200500, o100000, o99999, late;
std::shared_ptr<tyk::storage::callback_cookie_wrapper> callback_1013, callback_700;
const char self_tag = 0;

int exit_sequence(const std::filesystem::path& folder) {
  // Made while the on-exit store is not available: its order waits and is registered
  // with the next node.
  uint64_t tick = tyk::storage::process_start_tick;
  tyk::storage::process_start_tick = 0;
  o250000.get(make("250000"), 250000);
  tyk::storage::process_start_tick = tick;

  o301001.get(make("301001"), 301001);
  o200999_older.get(make("200999 older"));
  o200999_newer.get(make("200999 newer"));
  o200500.get(make("200500"), 200500);
  o100000.get(make("100000"), 100000);
  o99999.get(make("99999"), 99999);

  void* library = dlopen((folder / "libfw_exit_module.so").c_str(), RTLD_NOW);
  if (!library) return say(dlerror()), 2;
  reinterpret_cast<void (*)()>(dlsym(library, "exit_module_start"))();

  callback_1013 = tyk::storage::register_on_exit_callback(&self_tag, 1013, [] { say("callback 1013"); });
  callback_700 = tyk::storage::register_on_exit_callback(&self_tag, 700, [] { say("callback 700"); });
  tyk::main::impl::push_at_exit_action([] {
    say("action throws");
    throw std::runtime_error("action failed");
  });
  tyk::main::impl::push_at_exit_action([] { say("newest action"); });

  // What the program's main does once its entry function returned.
  tyk::main::impl::run_at_exit_actions();
  say("actions done");
  late.get(make("late"));
  return 0;
}

int unload() {
  o200999_older.get(make("200999"));
  o100000.get(make("100000"), 100000);
  o99999.get(make("99999"), 99999);
  auto export_fn = reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(nullptr), "on_zentu_dll_unload"));
  if (!export_fn) return say("no export"), 2;
  export_fn();
  say("unloaded");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return exit_sequence(std::filesystem::absolute(argv[0]).parent_path());
  if (mode == "unload") return unload();
  return 2;
}
