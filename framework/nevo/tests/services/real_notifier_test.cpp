#include <gtest/gtest.h>
#include <objbase.h>

#include <memory>
#include <string>
#include <vector>

#include "host_logger.h"
#include "services_fixture.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/nevo_event_routing_emitter.h"
#include "tyk/framework/nevo/nevo_event_routing_handler.h"
#include "utils/json_helpers.h"

namespace nevo_services_test {
namespace {

namespace nevo = tyk::nevo;

constexpr char kHome[] = "{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";
constexpr char kOffice[] = "{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";
constexpr char kWifi[] = "{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}";

// The engine's notifier of the simulated machine (its adapters, routes and network list)
// behind the emitter and the request handler, as the engine's server puts them together.
class RealNotifierTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    ServicesTest::TearDown();
  }
};

TEST_F(RealNotifierTest, TheMachinesNetworksReachListenersAndRequests) {
  EventListener listener("app.nevo.*");
  std::shared_ptr<nevo::adapter_network_event_notifier_intf> notifier =
      nevo::adapter_network_event_notifier::factory().create(process_logger(), {});
  nevo::request_checker_empty checker;
  {
    nevo::event_routing_emitter emitter(notifier, process_logger(), {});
    nevo::event_routing_handler handler(checker, notifier, process_logger(), {});
    notifier->start().unlock();
    ASSERT_TRUE(listener.events.wait_until_has({"app.nevo.initialized", Json::Value()}));

    const answer status = send("app.nevo.get_status", Json::Value(0));
    ASSERT_EQ(status.reply.size(), 2u) << compact(status.reply);
    EXPECT_EQ(status.reply[0]["network_id"], kHome);
    EXPECT_EQ(status.reply[1]["network_id"], kOffice);

    const answer home = send("app.nevo.network.get", Json::Value(kHome));
    EXPECT_EQ(home.reply["network_friendly_name"], "home");
    ASSERT_EQ(home.reply["connections"].size(), 1u);
    const Json::Value& adapter = home.reply["connections"][0]["adapter"];
    EXPECT_EQ(adapter["adapter_name"], kWifi);
    EXPECT_EQ(adapter["ssid"], "KQ-Home");

    // The network list does not know the id: not found.
    const answer unknown = send("app.nevo.network.set_category",
                                kq::testing::json(R"({"network_id": "{00000001-0000-0000-0000-000000000099}", "category": 1})"));
    EXPECT_EQ(unknown.error["code"].asUInt(), 1168u);
  }
}

TEST_F(RealNotifierTest, ItsStartDumpsEveryNetworkToTheHostLogger) {
  nevo_test::HostLogger host(1u << 16, 6);  // variant 1, levels up to 6
  {
    std::shared_ptr<nevo::adapter_network_event_notifier_intf> notifier =
        nevo::adapter_network_event_notifier::factory().create(process_logger(), host.holder());
    notifier->start().unlock();
    // The profile dumps of the start: one-line JSON with the network's id.
    std::vector<std::string> ids;
    for (const auto& r : host.received())
      for (const auto& slot : r.slots) {
        Json::Value dump;
        if (r.level == 5 && slot.rfind("{", 0) == 0 && tyk::json::parse_text(slot.data(), slot.data() + slot.size(), dump) &&
            dump.isMember("network_id"))
          ids.push_back(dump["network_id"].asString() + " " + dump["category"].asString());
      }
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(kHome) + " PRIVATE", std::string(kOffice) + " PUBLIC"}));
  }  // the notifier goes before the host logger it holds
}

}  // namespace
}  // namespace nevo_services_test
