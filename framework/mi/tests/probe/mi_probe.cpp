// A program built with the module framework, for the module-interface tests: each mode
// acts as the program would and prints what it observes.
//   fw_mi_probe versions <check> <base> <own>  a module reporting these versions
//   fw_mi_probe missing                        a module whose library is absent
//   fw_mi_probe race                           eight threads reach a module first at once
//   fw_mi_probe race-two                       eight threads reach two libraries first at once
//   fw_mi_probe unload                         unloading a module in use, then free
//   fw_mi_probe exit                           the order in which modules end at exit
//   fw_mi_probe osinit                         the OS session of static initialisation
//   fw_mi_probe winrt                          a WinRT library of the system table
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/exceptions.h"
#include "lifetime/lifetime_object.h"
#include "lifetime/main_at_exit.h"
#include "mi/delay_load.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/os_library_session.h"
#include "tyk/dll_loader.h"
#include "../test_modules/test_module.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The OS session of static initialisation, with a test library when the test asks.
const tyk::mi::os_library_session g_test_session(std::getenv("KQTEST_OSINIT") ? L"kqtest_osinit.dll" : L"",
                                                 "kqtest_osinit_session");

// A library module reached through delayed imports, one per test library.
template <const char* Name>
struct test_library {
  static constexpr const char* name = Name;
  static inline constinit tyk::mi::delay_load::library library{Name};
  static inline tyk::mi::delay_load::import create{library, "kqtest_CreateModule"};
  static inline tyk::mi::delay_load::import lifetime{library, "kqtest_GetModuleLifetimeObject"};
  static std::shared_ptr<kqtest::ITestModule> Create() { return create.call<decltype(::kqtest_CreateModule)>(); }
  static std::shared_ptr<tyk::mi::IModuleLifetime> Lifetime() {
    return lifetime.call<decltype(::kqtest_GetModuleLifetimeObject)>();
  }
  using instance = tyk::mi::ModuleInterface<kqtest::ITestModule, &Create, &Lifetime, test_library>;
};

constexpr char kA[] = "kqtest_a.dll";
constexpr char kB[] = "kqtest_b.dll";
constexpr char kC[] = "kqtest_c.dll";
constexpr char kMissing[] = "kqtest_missing.dll";
constexpr char kWinRt[] = "api-ms-win-core-winrt-l1-1-0.dll";
using module_a = test_library<kA>::instance;
using module_b = test_library<kB>::instance;
using module_c = test_library<kC>::instance;
using module_missing = test_library<kMissing>::instance;
using module_winrt = test_library<kWinRt>::instance;

// An in-process module (order 201012, as the cross-product module).
class in_process final : public tyk::sdk::implements_module<in_process, kqtest::ITestModule> {
 public:
  ~in_process() override { say("end in-process module"); }
  const char* name() const override { return "in-process"; }
};
tyk::mi::in_process_module<in_process> g_in_process;
std::shared_ptr<kqtest::ITestModule> AcquireInProcess() { return g_in_process.get(201012); }
using module_in_process = tyk::mi::ModuleInterface<kqtest::ITestModule, &AcquireInProcess,
                                                   &tyk::mi::GetModuleLifetimeObject, tyk::mi::EmptyLibraryDescriptor>;

template <class F>
F library_function(const wchar_t* library, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(LoadLibraryW(library), name));
}

int held(const wchar_t* name) {
  return library_function<decltype(&::tyk_dll_loader_held_count)>(L"tykloader.dll", "tyk_dll_loader_held_count")(name);
}

int versions(int check, int base, int own) {
  library_function<decltype(&::kqtest_set_versions)>(L"kqtest_a.dll", "kqtest_set_versions")(check, base, own);
  try {
    auto module = module_a().require("Test module already unloaded", 6);
    say(std::string("ok ") + module->name());
  } catch (const tyk::WrongIfcVersion& e) {
    say(e.what());
  }
  return 0;
}

int missing() {
  say("is_loaded " + std::to_string(module_missing().is_loaded()));
  say("is_available " + std::to_string(module_missing().is_available()));
  for (int i = 0; i < 2; ++i) {
    try {
      module_missing().get_module();
      say("no exception");
    } catch (const tyk::exceptions::delay_load_failed& e) {
      say(std::string(e.what()) + " code " + std::to_string(e.code()));
    }
  }
  try {
    test_library<kMissing>::Create();
  } catch (const tyk::exceptions::delay_load_failed& e) {
    say(std::string("call: ") + e.what());
  }
  return 0;
}

int race() {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::shared_ptr<kqtest::ITestModule>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([go, &slot] {
      WaitForSingleObject(go, INFINITE);
      slot = module_a().get_module().lock();
    });
  SetEvent(go);
  for (auto& t : threads) t.join();
  CloseHandle(go);
  bool same = true;
  for (const auto& m : seen) same = same && m && m == seen[0];
  say("same " + std::to_string(same) + " held " + std::to_string(held(L"kqtest_a.dll")));
  return 0;
}

// Two libraries loaded for the first time on several threads at once both join the list
// of loaded libraries, so both are unloaded at exit.
int race_two() {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  std::vector<std::string> names(8);
  for (size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([go, i, &names] {
      WaitForSingleObject(go, INFINITE);
      names[i] = i % 2 ? module_b().get_module().lock()->name() : module_a().get_module().lock()->name();
    });
  SetEvent(go);
  for (auto& t : threads) t.join();
  CloseHandle(go);
  bool right = true;
  for (size_t i = 0; i < names.size(); ++i) right = right && names[i] == (i % 2 ? "kqtest_b" : "kqtest_a");
  say("right " + std::to_string(right) + " held " + std::to_string(held(L"kqtest_a.dll")) + " " +
      std::to_string(held(L"kqtest_b.dll")));
  return 0;
}

int unload() {
  auto use = [](auto instance) { return static_cast<bool>(instance.get_module().lock()); };
  use(module_a());
  library_function<decltype(&::kqtest_set_in_use)>(L"kqtest_a.dll", "kqtest_set_in_use")(true);
  try {
    module_a().unload();
    say("unloaded while in use");
  } catch (const tyk::exceptions::fatal& e) {
    say(e.what());
  }
  say("still loaded " + std::to_string(module_a().is_loaded()) + " held " + std::to_string(held(L"kqtest_a.dll")));
  library_function<decltype(&::kqtest_set_in_use)>(L"kqtest_a.dll", "kqtest_set_in_use")(false);
  say("unload " + std::to_string(module_a().unload()));
  say("again " + std::to_string(module_a().unload()));
  use(module_in_process());
  say("in-process unload " + std::to_string(module_in_process().unload()));
  return 0;
}

tyk::lifetime::lifetime_object<int> g_between;

int exit_order() {
  say("in-process " + std::string(module_in_process().get_module().lock()->name()));
  say("a " + std::string(module_a().get_module().lock()->name()));
  say("b " + std::string(module_b().get_module().lock()->name()));
  say("c " + std::string(module_c().get_module().lock()->name()));
  say("held a " + std::to_string(held(L"kqtest_a.dll")) + " b " + std::to_string(held(L"kqtest_b.dll")) + " c " +
      std::to_string(held(L"kqtest_c.dll")));
  // Between the module holders (200999) and the loaded libraries (100000).
  g_between.get([] { return new int(0); },
                [](int* value) {
                  say("holders gone: available " + std::to_string(module_a().is_available()));
                  delete value;
                },
                150000);
  tyk::main::impl::run_at_exit_actions();
  say("actions done");
  return 0;
}

int osinit() {
  say("error mode " + std::to_string(GetErrorMode()));
  say("test session " + std::to_string(g_test_session.started()));
  return 0;
}

int winrt() {
  try {
    module_winrt().get_module();
    say("loaded");
  } catch (const tyk::exceptions::delay_load_failed& e) {
    say(e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "versions" && argc == 5) return versions(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "missing") return missing();
  if (mode == "race") return race();
  if (mode == "race-two") return race_two();
  if (mode == "unload") return unload();
  if (mode == "exit") return exit_order();
  if (mode == "osinit") return osinit();
  if (mode == "winrt") return winrt();
  return 2;
}
