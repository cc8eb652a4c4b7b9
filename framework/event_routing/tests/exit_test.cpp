// What is left of event routing and serialization once the program's at-exit actions
// ran: the data-type registrations end before the serialization module goes, and the
// accessors report the modules gone.
#include <gtest/gtest.h>

#include "kq/testing/machine_test.h"

namespace {

class RoutingProbeTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return kq::testing::json(
        R"({"programs": [{"path": ")" + folder + R"(\\fw_routing_probe.exe", "target": "fw_routing_probe"}],
            "libraries": [{"folder": ")" + folder +
        R"(", "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})");
  }
};

TEST_F(RoutingProbeTest, ModulesAreReportedGoneAfterTheProgramsEnd) {
  std::string output;
  ASSERT_EQ(run_tool("fw_routing_probe", &output), 0) << output;
  EXPECT_EQ(output,
            "binary module: Binary Serialization Module already unloaded.\n"
            "json module: JSON Conversion Module already unloaded.\n"
            "routing module gone\n"
            "raise: ok\n"
            "send: Event routing module is not available.\n");
}

}  // namespace
