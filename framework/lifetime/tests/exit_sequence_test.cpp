#include <gtest/gtest.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

using ExitSequenceTest = kq::testing::MachineTest;

TEST_F(ExitSequenceTest, ObjectsEndInOrderAcrossModulesAndCallbacks) {
  std::string output;
  ASSERT_EQ(run_tool("fw_exit_probe exit", &output), 0) << output;
  EXPECT_EQ(output,
            "newest action\n"
            "action throws\n"          // its failure does not stop the others
            "destroy 301001\n"         // on-exit callbacks by priority (order - 200000)
            "destroy 250000\n"         // registered late, still in its place
            "callback 1013\n"
            "destroy module 201004\n"  // the library's objects between the program's
            "destroy 200999 newer\n"   // equal orders: newest first
            "destroy 200999 older\n"
            "callback 700\n"           // one callback for both 200999 objects
            "destroy 200500\n"
            "destroy 100000\n"         // the rest from the lifetime library's own action
            "destroy 99999\n"
            "actions done\n"
            "destroy late\n");         // made after the actions: ends at the runtime's exit
}

TEST_F(ExitSequenceTest, UnloadExportEndsOrdersFrom100000) {
  std::string output;
  ASSERT_EQ(run_tool("fw_exit_probe unload", &output), 0) << output;
  EXPECT_EQ(output,
            "destroy 200999\n"
            "destroy 100000\n"
            "unloaded\n"
            "destroy 99999\n");
}

}  // namespace
