// The accessors of the routing core in a program of their own (their check runs once per
// process): the interface versions are checked until they pass and never asked again
// afterwards; send_request hands the router's answer and exceptions on.
#include <gtest/gtest.h>

#include <string>

#include "routing_fixture.h"

namespace {

class ModuleAccessTest : public routing_test::RoutingTest {
 protected:
  std::string probe(const std::string& arguments) {
    std::string output;
    EXPECT_EQ(run_tool("fw_routing_probe " + arguments, &output), 0) << output;
    return output;
  }
};

TEST_F(ModuleAccessTest, AWrongVersionFailsEveryCallUntilTheCheckPasses) {
  struct Case {
    const char* versions;  // module, event router, request router, snowball router (0: right)
    const char* failure;   // null: every call passes
  } cases[] = {
      {"0 0 0 0", nullptr},
      {"17 0 0 0", "class tyk::event_routing::IModule 16 17"},
      {"0 14 0 0", "class tyk::event_routing::IEventRouting 15 14"},
      {"0 0 9 0", "class tyk::event_routing::IRequestRouting 10 9"},
      {"0 0 0 3", "class tyk::event_routing::ISnowballRouting 4 3"},
      {"0 0 11 5", "class tyk::event_routing::IRequestRouting 10 11"},  // the first mismatch ends the check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions);
    std::string wrong = c.failure ? std::string("wrong version ") + c.failure : "";
    std::string once = "GetModule: " + (c.failure ? wrong : "ok") + "\n" +  //
                       "get_router: " + (c.failure ? wrong : "ok") + "\n" +  //
                       "send_request: " + (c.failure ? wrong : "false") + "\n";
    EXPECT_EQ(probe(std::string("versions ") + c.versions), once + once);
  }
}

TEST_F(ModuleAccessTest, AfterOneGoodCallNoVersionIsAskedAgain) {
  EXPECT_EQ(probe("checked-once"),
            "GetModule: ok\nget_router: ok\nsend_request: false\n"
            "GetModule: ok\nget_router: ok\nsend_request: false\n"
            "versions asked after the first call: 0\n");
}

TEST_F(ModuleAccessTest, SendRequestPassesTheRoutersAnswerAndExceptionsOn) {
  EXPECT_EQ(probe("send"),
            "probe.none: false\n"
            "probe.refusing: false\n"
            "probe.taking: true\n"
            "probe.throwing: handler failed\n");
}

}  // namespace
