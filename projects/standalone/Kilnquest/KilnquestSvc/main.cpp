#include <windows.h>

#include <cstdio>

#include "init_logger.h"

// The service runs as a 32-bit process on 64-bit Windows.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

int wmain(int argc, wchar_t** argv);

int main(int, char**) {
  InitLogger();
  wprintf(L"KilnquestSvc\n");
  return 0;
}
