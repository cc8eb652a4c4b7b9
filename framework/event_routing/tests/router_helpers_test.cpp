// The small accesses of the routing core that other components call by name: the
// routing-parameter look-up, the router by name and the RPC service's notifications.
#include <gtest/gtest.h>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "exceptions/wrong_ifc_version.h"
#include "routing_fixture.h"

namespace {

namespace er = tyk::event_routing;

// Only an exact name matches, so case and a trailing space count. Any miss, the empty name
// included, gives an empty name, a zero number and empty text.
TEST(LookupStringRecord, ExactNamesOnlyAndTheEmptyEntryOtherwise) {
  const er::routing_parameters parameters{{"target_session", {3, ""}},
                                          {"rpc_receiver_endpoint_name", {0, "ui.endpoint"}}};
  struct Case {
    const char* name;
    const char* found;  // the entry's name
    int64_t number;
    const char* text;
  } cases[] = {
      {"target_session", "target_session", 3, ""},
      {"rpc_receiver_endpoint_name", "rpc_receiver_endpoint_name", 0, "ui.endpoint"},
      {"Target_Session", "", 0, ""},
      {"target_session ", "", 0, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto [name, value] = tyk::standalone::lookup_string_record(parameters, c.name);
    EXPECT_EQ(name, c.found) << c.name;
    EXPECT_EQ(value.number, c.number) << c.name;
    EXPECT_EQ(value.text, c.text) << c.name;
  }
}

class RouterHelpersTest : public routing_test::RoutingTest {
 protected:
  // Loads tykrouter.dll and looks up a test export by name; callers assert the result is not null
  // before using it.
  template <class F>
  static F core_export(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(LoadLibraryW(L"tykrouter.dll"), name));
  }
};

TEST_F(RouterHelpersTest, RouterByNameChecksItsVersionTheDefaultOneIsNotAskedAgain) {
  auto report_versions = core_export<decltype(&::tyk_event_routing_report_versions)>("tyk_event_routing_report_versions");
  auto version_queries = core_export<decltype(&::tyk_event_routing_version_queries)>("tyk_event_routing_version_queries");
  ASSERT_TRUE(report_versions && version_queries);

  // The empty name gives the default event router; any other name gives a router of its own, and
  // the same name returns the same one.
  auto default_router = er::register_with_router("");
  ASSERT_NE(default_router, nullptr);
  EXPECT_EQ(default_router, er::GetEventRouting());
  auto named = er::register_with_router("rpc_adhoc");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(named, default_router);
  EXPECT_EQ(er::register_with_router("rpc_adhoc"), named) << "one router per name";

  // Only the event-router version is reported wrong (14); the zeros keep the core's own versions.
  report_versions(0, 14, 0, 0);
  int asked = version_queries();
  // The empty name returns the default router without asking for a version, so the query count
  // stays the same. The named router checks its version, throws, and works again once the versions
  // are right.
  EXPECT_EQ(er::register_with_router(""), default_router);
  EXPECT_EQ(version_queries(), asked) << "the empty name goes to the default router unchecked";
  EXPECT_THROW(er::register_with_router("rpc_adhoc"), tyk::WrongIfcVersion);
  report_versions(0, 0, 0, 0);
  EXPECT_EQ(er::register_with_router("rpc_adhoc"), named);
}

TEST_F(RouterHelpersTest, TheRpcServiceNotificationsReachTheCore) {
  auto counts = core_export<decltype(&::tyk_event_routing_rpc_service_counts)>("tyk_event_routing_rpc_service_counts");
  ASSERT_TRUE(counts);
  // counts reads the core's totals of created and destroyed notifications; the test compares
  // differences, so earlier calls do not matter.
  int created = 0, destroyed = 0;
  counts(&created, &destroyed);
  // One slot5 call adds one to created and two slot6 calls add two to destroyed; each call returns
  // 0.
  EXPECT_EQ(er::module_call_slot5(), 0);
  EXPECT_EQ(er::module_call_slot6(), 0);
  EXPECT_EQ(er::module_call_slot6(), 0);
  int created_now = 0, destroyed_now = 0;
  counts(&created_now, &destroyed_now);
  EXPECT_EQ(created_now - created, 1);
  EXPECT_EQ(destroyed_now - destroyed, 2);
}

}  // namespace
