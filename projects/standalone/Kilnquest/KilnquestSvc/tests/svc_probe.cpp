// The service's start as far as it is built, for the tests; it logs where the service
// does and prints what it observes.
//   kq_svc_probe                                 InitLogger, then the at-exit actions
//   kq_svc_probe language                        the installation language with the
//       service's settings service; prints "setting <code>" afterwards ("-": unreadable)
//   kq_svc_probe complete-operation [wait ms]    the installer service's pending operation
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "init_logger.h"
#include "installation_language.h"
#include "lifetime/main_at_exit.h"
#include "ormela/command_line.h"
#include "ormela/prenna.h"
#include "standalone/settings_svc.h"
#include "utils/string_conv.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int main(int argc, char** argv) {
  InitLogger();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "language") {
    auto settings = std::make_shared<tyk::standalone::SettingsSvc>(
        tyk::standalone::Paths(L"Software\\Zentu Software\\Kilnquest"), L"zentu-kq");
    UnifyInstallationLanguage(settings);
    std::wstring code;
    std::printf("setting %s\n", settings->GetString(kLanguageSettingPath, code) == 0 ? to_narrow(code).c_str() : "-");
  } else if (mode == "complete-operation") {
    DWORD wait_ms = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)) : tyk::prenna::complete_operation_wait_ms;
    bool done = tyk::prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L""), wait_ms);
    std::printf("complete %d\n", done ? 1 : 0);
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
