// This test program is installed as the service's program in the tests' machines, so it
// answers the service's own commands (the visual-effects helper above all) before it
// runs any test. Only such a command line touches the machine here: a test run must not
// learn its identity before its tests have made their machines.
#include <gtest/gtest.h>

#include <cstring>

#include "service_commands.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (argc > 1 && (std::strcmp(argv[1], "/visualEffects") == 0 || std::strcmp(argv[1], "/uninstall") == 0) &&
      RunServiceCommand(&exitCode))
    return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
