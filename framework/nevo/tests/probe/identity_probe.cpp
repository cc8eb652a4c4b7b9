// Prints what the engine log channel sees of this program:
//   identity  the module identity's state, identity size and path length
//   time      the difference between a record's time stamp and the system time, in seconds
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tyk/framework/nevo/bxlog.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "identity") == 0) {
    const bxlog::module_identity* id = bxlog::get_module_identity();
    std::printf("state %u size %u path %u\n", id->state, id->identity_size, id->path_length);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
    const ULONGLONG stamp = bxlog::precise_system_time();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const LONGLONG system = static_cast<LONGLONG>(static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
    std::printf("%lld\n", static_cast<long long>((system - static_cast<LONGLONG>(stamp)) / 10000000));
    return 0;
  }
  std::fputs("usage: nevo_identity_probe identity|time\n", stderr);
  return 2;
}
