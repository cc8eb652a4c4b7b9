#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "host_logger.h"
#include "services_fixture.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/nevo_event_routing_handler.h"
#include "tyk/framework/nevo/nevo_json.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace nevo_services_test {
namespace {

namespace nevo = tyk::nevo;
using namespace nevo_testing;
using kq::testing::json;

const std::string kObjectExpected = "Argument must be type object. See README.md#network-environment-requests for more info";
const std::string kGuidExpected =
    "Argument must be type string and must be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}'";
const std::string kNetworkIdExpected =
    "Argument args.network_id has to be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
const std::string kNotFound = "Network was not found.";

std::string id_text(DWORD n) { return nevo::guid_to_string(make_guid(n)); }

class RequestsTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // Added out of order; the last one's first part is above the signed range.
    const std::pair<DWORD, nevo::connectivity_pair> networks[] = {
        {0x04, {nevo::LOCAL_NETWORK, nevo::INTERNET_NO_DNS}},
        {0x01, {nevo::INTERNET, nevo::NONE}},
        {0x90000000, {nevo::INTERNET, nevo::INTERNET}},
        {0x05, {nevo::DISCONNECTED, nevo::CAPTIVE_PORTAL}},
        {0x03, {nevo::NONE, nevo::NONE}},
        {0x02, {nevo::DISCONNECTED, nevo::DISCONNECTED}},
    };
    for (const auto& [n, connectivity] : networks) {
      auto network = make_network(make_guid(n), L"Net " + std::to_wstring(n), connectivity);
      auto wired = connect(network, wired_adapter(make_guid(0xA0 + (n & 0xF)), "eth", "10.0.0.2", 24, "10.0.0.1"),
                           connectivity);
      prefer_route(*network, wired, "10.0.0.1", 10);
      notifier_->add_network(network);
    }
    handler_ = std::make_unique<nevo::event_routing_handler>(checker_, notifier_, process_logger(),
                                                             bxlog::logger_holder());
  }
  void TearDown() override {
    handler_.reset();
    ServicesTest::TearDown();
  }

  // The network ids of a status reply.
  static std::vector<std::string> ids(const Json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& n : reply) out.push_back(n["network_id"].asString());
    return out;
  }
  Json::Value network_json(DWORD n) {
    nevo::locked_network network = notifier_->get_network(make_guid(n));
    return nevo::network_to_json(*network);
  }

  nevo::request_checker_empty checker_;
  std::unique_ptr<nevo::event_routing_handler> handler_;
};

TEST_F(RequestsTest, StatusListsNetworksAtLeastAsConnectedInIdOrder) {
  const std::vector<std::string> at_least_none = {id_text(1), id_text(3), id_text(4), id_text(5), id_text(0x90000000)};
  struct Case {
    std::optional<std::string> arguments;  // JSON text; none: no data
    std::vector<std::string> expected;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, at_least_none, false},
      {"0", {id_text(1), id_text(2), id_text(3), id_text(4), id_text(5), id_text(0x90000000)}, false},
      {"501", {}, false},
      {"500", {id_text(1), id_text(0x90000000)}, false},
      {R"({"connectivity": 300})", {id_text(1), id_text(4), id_text(5), id_text(0x90000000)}, false},
      {R"({"connectivity": "abc"})", {}, true},
      {"100", at_least_none, false},
      {R"({"connectivity": -1})", {}, true},
      {R"({"connectivity": 4294967295})", {}, false},
      {R"({"other": 500})", at_least_none, false},
      {R"("500")", at_least_none, false},
      {"-1", at_least_none, false},
  };
  for (const Case& c : cases) {
    const std::string label = c.arguments.value_or("(none)");
    const Json::Value arguments = c.arguments ? json(*c.arguments) : Json::Value();
    const answer a = send("app.nevo.get_status", c.arguments ? &arguments : nullptr);
    EXPECT_TRUE(a.processed) << label;
    if (c.fails) {
      EXPECT_TRUE(a.reply.isNull()) << label;
      EXPECT_TRUE(a.error["exception"].isMember("errorMessage")) << label << " " << compact(a.error);
    } else {
      EXPECT_TRUE(a.error.isNull()) << label << " " << compact(a.error);
      EXPECT_TRUE(a.reply.isArray()) << label;
      EXPECT_EQ(ids(a.reply), c.expected) << label;
    }
    EXPECT_TRUE(notifier_->writer_takes_lock_at_once()) << label;
  }
  // Each network in its reply form.
  const answer a = send("app.nevo.get_status", Json::Value(500));
  EXPECT_EQ(compact(a.reply[0]), compact(network_json(1)));
  EXPECT_EQ(count_logged("0 nevo_events: tyk::nevo::event_routing_handler::request_global_get_status - [args:'500']"), 2u);
}

TEST_F(RequestsTest, ConnectivityIsForcedOnlyByTheBareTrue) {
  notifier_->set_connectivity({nevo::INTERNET, nevo::LOCAL_NETWORK});
  for (const char* arguments : {"true", R"({"force": true})", "null", R"("true")", "1"}) {
    const answer a = send("app.nevo.global.get_connectivity", json(arguments));
    EXPECT_TRUE(a.processed);
    EXPECT_EQ(compact(a.reply), R"({"ipv4":500,"ipv6":200})") << arguments;
    EXPECT_TRUE(a.error.isNull());
  }
  EXPECT_EQ(notifier_->connectivity_queries(), (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(RequestsTest, PreferredNetworksAnswerTheNetworkOrNothing) {
  notifier_->set_preferred_ipv4(make_guid(4));
  answer a = send("app.nevo.global.get_preferred_network.ipv4", nullptr);
  EXPECT_EQ(compact(a.reply), compact(network_json(4)));
  EXPECT_TRUE(notifier_->writer_takes_lock_at_once());
  // No preferred IPv6 network: neither data nor error.
  a = send("app.nevo.global.get_preferred_network.ipv6", Json::Value(true));
  EXPECT_TRUE(a.processed);
  EXPECT_TRUE(a.reply.isNull());
  EXPECT_TRUE(a.error.isNull());
  notifier_->set_preferred_ipv6(make_guid(0x90000000));
  EXPECT_EQ(compact(send("app.nevo.global.get_preferred_network.ipv6", nullptr).reply), compact(network_json(0x90000000)));
  EXPECT_TRUE(notifier_->writer_takes_lock_at_once());
}

TEST_F(RequestsTest, NetworkRequestsCheckTheirArgumentsAndAnswerTheNotifiersFailures) {
  const std::string known = id_text(1), unknown = id_text(0x99);
  struct Case {
    const char* path;
    std::optional<std::string> arguments;  // JSON text; none: no data
    unsigned code;                          // 0: no error object of ours
    std::string description;
    bool exception;  // the exception object instead
  };
  const auto object = [](const std::string& id, const std::string& member) {
    return R"({"network_id": ")" + id + R"(", )" + member + "}";
  };
  const std::vector<Case> cases = {
      {"app.nevo.network.get", R"({"network_id": ")" + known + R"("})", 87, kGuidExpected, false},
      {"app.nevo.network.get", R"("00000001-0000-0000-0000-000000000000")", 87, kGuidExpected, false},
      {"app.nevo.network.get", R"("{00000000-0000-0000-0000-000000000000}")", 87, kGuidExpected, false},
      {"app.nevo.network.get", std::nullopt, 87, kGuidExpected, false},
      {"app.nevo.network.get", R"(")" + unknown + R"(")", 1168, kNotFound, false},
      {"app.nevo.network.get", R"(")" + known + R"(")", 0, "", false},
      {"app.nevo.network.set_category", R"("x")", 87, kObjectExpected, false},
      {"app.nevo.network.set_category", std::nullopt, 87, kObjectExpected, false},
      {"app.nevo.network.set_category", R"({"network_id": ")" + known + R"("})", 87, kObjectExpected, false},
      {"app.nevo.network.set_category", object(known, R"("category": "1")"), 87, kObjectExpected, false},
      {"app.nevo.network.set_category", object(known, R"("category": -1)"), 87, kObjectExpected, false},
      {"app.nevo.network.set_category", object(known.substr(1, 36), R"("category": 1)"), 87, kNetworkIdExpected, false},
      {"app.nevo.network.set_category", object(id_text(0), R"("category": 1)"), 87, kNetworkIdExpected, false},
      {"app.nevo.network.set_category", object(unknown, R"("category": 1)"), 1168, kNotFound, false},
      {"app.nevo.network.set_category", object(known, R"("category": 2)"), 0, "", false},
      {"app.nevo.network.set_name", object(known, R"("name": 5)"), 87, kObjectExpected, false},
      {"app.nevo.network.set_name", object(id_text(0), R"("name": "x")"), 87, kNetworkIdExpected, false},
      {"app.nevo.network.set_name", object(unknown, R"("name": "x")"), 1168, kNotFound, false},
      {"app.nevo.network.set_name", object(known, "\"name\": \"B\xC3\xBCro\""), 0, "", false},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.path) + " " + c.arguments.value_or("(none)");
    const Json::Value arguments = c.arguments ? json(*c.arguments) : Json::Value();
    const answer a = send(c.path, c.arguments ? &arguments : nullptr);
    EXPECT_TRUE(a.processed) << label;
    if (c.code) {
      EXPECT_TRUE(a.reply.isNull()) << label;
      EXPECT_EQ(a.error["code"].asUInt(), c.code) << label;
      EXPECT_EQ(a.error["description"].asString(), c.description) << label;
    } else {
      EXPECT_TRUE(a.error.isNull()) << label << " " << compact(a.error);
    }
    EXPECT_TRUE(notifier_->writer_takes_lock_at_once()) << label;
  }
  // What reached the notifier: only the well-formed set requests.
  const auto categories = notifier_->category_calls();
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[1], std::make_pair(make_guid(1), 2));
  const auto names = notifier_->name_calls();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].second, L"B\u00fcro");
  // The get of the known network answers it as the double now holds it.
  const answer got = send("app.nevo.network.get", Json::Value(known));
  EXPECT_EQ(got.reply["category"].asUInt(), 2u);
  EXPECT_EQ(got.reply["network_friendly_name"].asString(), "B\xC3\xBCro");
}

TEST_F(RequestsTest, WindowsRefusingAChangeAnswersTheExceptionObject) {
  notifier_->fail_setters(static_cast<HRESULT>(0x80070005));
  const std::string known = id_text(1);
  struct Case {
    const char* path;
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {"app.nevo.network.set_category", R"({"network_id": ")" + known + R"(", "category": 0})",
       "Failed to set network category"},
      {"app.nevo.network.set_name", R"({"network_id": ")" + known + R"(", "name": "Office"})",
       "Failed to set network name"},
  };
  for (const Case& c : cases) {
    const answer a = send(c.path, json(c.arguments));
    EXPECT_TRUE(a.processed);
    EXPECT_EQ(a.error["exception"]["errorMessage"].asString(), c.message);
    EXPECT_EQ(a.error["exception"]["code"].asUInt(), 0x80070005u);
    EXPECT_TRUE(notifier_->writer_takes_lock_at_once());
  }
  // A category beyond the signed range reaches the notifier as it converts.
  notifier_->fail_setters(S_OK);
  send("app.nevo.network.set_category", json(R"({"network_id": ")" + known + R"(", "category": 4294967295})"));
  EXPECT_EQ(notifier_->category_calls().back().second, -1);
  // The handler stays: the next request is answered.
  EXPECT_TRUE(send("app.nevo.global.get_connectivity", Json::Value()).reply.isObject());
}

TEST_F(RequestsTest, ConcurrentRequestsAndAWriterAllFinishWithTheLockFree) {
  // A writer changes the networks while four threads ask; every request is answered from a
  // consistent state and no shared hold is left behind.
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (DWORD i = 0; i < 300; ++i) {
      notifier_->add_network(make_network(make_guid(0x500 + i % 7), L"Churn", {nevo::INTERNET, nevo::NONE}));
      notifier_->remove_network(make_guid(0x500 + (i + 3) % 7));
      notifier_->set_preferred_ipv4(make_guid(0x500 + i % 7));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const answer status = send("app.nevo.get_status", Json::Value(0));
        if (!status.reply.isArray() || status.reply.size() < 6) ++wrong;
        if (send("app.nevo.network.get", Json::Value(id_text(1))).reply["network_id"] != id_text(1)) ++wrong;
        const answer preferred = send("app.nevo.global.get_preferred_network.ipv4", nullptr);
        if (!preferred.error.isNull()) ++wrong;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(notifier_->writer_takes_lock_at_once());
}

TEST_F(RequestsTest, TheHandlerAnswersBeforeTheNotifierHasStartedAndUnregistersWhenDestroyed) {
  EXPECT_FALSE(notifier_->is_started());
  EXPECT_EQ(send("app.nevo.get_status", Json::Value(0)).reply.size(), 6u);
  handler_.reset();
  EXPECT_FALSE(send("app.nevo.get_status", Json::Value(0)).processed);
}

TEST_F(RequestsTest, WithAHostLoggerTheRequestsWriteEntryAndExitRecordsInsteadOfLines) {
  static bxlog::message_ids component;
  nevo_test::HostLogger host(1u << 16, 6);  // variant 1, levels up to 6
  handler_ = std::make_unique<nevo::event_routing_handler>(checker_, notifier_, process_logger(),
                                                           bxlog::channel::create(host.holder(), component));
  send("app.nevo.global.get_connectivity", Json::Value(false));
  send("app.nevo.network.get", Json::Value(id_text(0x99)));
  handler_.reset();  // before the host logger it holds

  // Each record as "<level> <its texts>" (the texts behind their lengths).
  std::vector<std::string> records;
  for (const auto& r : host.received()) {
    std::string line = std::to_string(r.level);
    for (size_t i = r.first_argument_slot; i + 1 < r.slots.size(); i += 2) line += " " + r.slots[i + 1];
    records.push_back(line);
  }
  EXPECT_EQ(records, (std::vector<std::string>{
                         "6 false",
                         R"(6 {"ipv4":0,"ipv6":0})",
                         "5 \"" + id_text(0x99) + "\"",
                         R"(6 null {"code":1168,"description":"Network was not found."})",
                     }));
  EXPECT_EQ(count_logged("request_global_get_connectivity"), 0u);
}

}  // namespace
}  // namespace nevo_services_test
