// A machine whose system folder holds the routing core, the serialization module and the
// task core; and a latch for values that arrive on the core's threads.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "kq/testing/arrivals.h"
#include "kq/testing/machine_test.h"

namespace routing_test {

class RoutingTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})");
  }
};

using kq::testing::Arrivals;

}  // namespace routing_test
