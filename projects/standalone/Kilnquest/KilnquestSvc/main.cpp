#include <windows.h>

#include <cstdio>

#include "init_logger.h"
#include "lifetime/main_at_exit.h"

// The service runs as a 32-bit process on 64-bit Windows.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int wmain(int argc, wchar_t** argv);

int main(int, char**) {
  InitLogger();
  wprintf(L"KilnquestSvc\n");
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
