// The service's start as far as it is built, for the tests; it logs where the service
// does and prints what it observes.
//   kq_svc_probe                                 InitLogger, then the at-exit actions
//   kq_svc_probe language <setting|-> <result>   the installation language: the setting
//       as the settings service answered it ("-": it could not be read), the result its
//       write gives; prints "write <code>" for a write
//   kq_svc_probe complete-operation [wait ms]    the installer service's pending operation
#include <cstdio>
#include <cstdlib>
#include <string>

#include "init_logger.h"
#include "installation_language.h"
#include "lifetime/main_at_exit.h"
#include "ormela/command_line.h"
#include "ormela/prenna.h"
#include "utils/string_conv.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int main(int argc, char** argv) {
  InitLogger();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "language" && argc > 3) {
    std::string setting = argv[2];
    long result = std::strtol(argv[3], nullptr, 0);
    ApplyInstallationLanguage(setting != "-", setting == "-" ? std::wstring() : to_wide(setting),
                              tyk::prenna::get_language(L"zentu-kq"), [&](const std::wstring& code) {
                                std::printf("write %s\n", to_narrow(code).c_str());
                                return result;
                              });
  } else if (mode == "complete-operation") {
    DWORD wait_ms = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)) : tyk::prenna::complete_operation_wait_ms;
    bool done = tyk::prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L""), wait_ms);
    std::printf("complete %d\n", done ? 1 : 0);
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
