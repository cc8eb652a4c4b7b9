// The program's main routine: the entry with the command line behind the program name,
// then the process's at-exit actions; the entry's result is the exit code. An error that
// leaves the entry is a line on the error output and in the log, and a non-zero code.
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "exceptions/exceptions.h"
#include "init_logger.h"
#include "lifetime/main_at_exit.h"
#include "log/line_prefix.h"
#include "program_entry.h"

// The service runs as a 32-bit process on 64-bit Windows.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

int failure_code(const std::exception& e) {
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
    return ERROR_INVALID_PARAMETER;
  if (auto* framework = dynamic_cast<const tyk::exceptions::detail::base*>(&e))
    if (framework->code() != 0 && framework->code() != tyk::exceptions::no_code)
      return static_cast<int>(framework->code());
  return ERROR_GEN_FAILURE;
}

}  // namespace

int main(int, char**) {
  int code = 0;
  try {
    code = wWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(CommandLineTail(GetCommandLineW())),
                    SW_SHOWDEFAULT);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KilnquestSvc: %s\n", e.what());
    TYK_LOG(7, &g_service_tag, L"wWinMain exception: %hs", e.what());
    code = failure_code(e);
  }
  tyk::main::impl::run_at_exit_actions();
  return code;
}
