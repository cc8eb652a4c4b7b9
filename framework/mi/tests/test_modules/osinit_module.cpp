// An OS-session library for the static-initialisation tests: prints each call and
// answers what KQTEST_OSINIT says ("0": false, else true).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tyk/sdk.h"

TYK_SDK_EXPORT bool kqtest_osinit_session(int start) {
  std::printf("osinit %d\n", start);
  std::fflush(stdout);
  const char* answer = std::getenv("KQTEST_OSINIT");
  return !(answer && std::strcmp(answer, "0") == 0);
}
