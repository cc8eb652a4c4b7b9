// The service's start as far as its log: InitLogger, then the program's at-exit actions.
#include "init_logger.h"
#include "lifetime/main_at_exit.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int main() {
  InitLogger();
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
