/*
 * Tests the RPC handler for helper API requests against a scripted helper API, and the request
 * checker that guards network changes. The handler checks each request's argument: GUID text for
 * the two network requests, an object for get_geo. A bad argument gets error code 87 and a fixed
 * description without the helper being called. A good one returns the helper's result as the
 * reply, and anything the helper throws becomes the error's exception object. send, from the
 * services fixture, delivers a request and returns whether it was processed, the reply and the
 * error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "services_fixture.h"
#include "standalone/nevo_request_checker.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/framework/nevo/nevo_event_routing_helper_api_handler.h"

namespace nevo_services_test {
namespace {

using tyk::nevo::vpn_status;

// A helper API that answers what the test sets and records what it was asked.
class scripted_helper_api : public tyk::nevo::helper_api_intf {
 public:
  // Records the id and answers probably_vpn, which reaches the caller as reply 3.
  vpn_status is_network_VPN(const GUID& id) override {
    record("vpn " + tyk::nevo::guid_to_string(id));
    return vpn_status::probably_vpn;
  }
  // Not recorded, so asked() shows only the GUID overload.
  vpn_status is_network_VPN(const tyk::nevo::network_profile&) override { return vpn_status::undecided; }
  std::vector<DWORD> get_network_connections_types(const GUID&) override { return {}; }
  // The get_network_connections_types request is answered from this method rather than from
  // get_network_connections_types, which returns nothing. The test therefore sees these two types
  // and a recorded 'types' call.
  Json::Value get_detected_network_adapters_types(const GUID& id) override {
    record("types " + tyk::nevo::guid_to_string(id));
    Json::Value types(Json::arrayValue);
    types.append(6);
    types.append(71);
    return types;
  }
  // Records the id, with ' refresh' when refresh is set, and only then throws if throw_geo is set.
  Json::Value get_geo_json(const GUID& id, bool refresh) override {
    record("geo " + tyk::nevo::guid_to_string(id) + (refresh ? " refresh" : ""));
    if (throw_geo) throw std::runtime_error("geo failed");
    Json::Value result;
    result["result"] = 0;
    return result;
  }

  // Returns a copy taken under lock_, the same lock record writes under.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }
  bool throw_geo = false;

 private:
  void record(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    asked_.push_back(text);
  }
  std::mutex lock_;
  std::vector<std::string> asked_;
};

// Recorded for get_geo when no usable network id is given. As a network request's id it is refused
// like any non-GUID text.
constexpr const char* kNull = "{00000000-0000-0000-0000-000000000000}";
constexpr const char* kId = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
// The description every refused network id gets.
constexpr const char* kGuidText =
    "Argument must be type string and must be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}'";

class HelperApiHandlerTest : public ServicesTest {
 protected:
  // For each test the handler is built over checker_ and the scripted helper.
  void SetUp() override {
    ServicesTest::SetUp();
    handler_ = std::make_unique<tyk::nevo::event_routing_helper_api_handler>(checker_, helper_, process_logger(),
                                                                            bxlog::logger_holder());
  }
  // The handler is destroyed before the base fixture's teardown runs.
  void TearDown() override {
    handler_.reset();
    ServicesTest::TearDown();
  }

  tyk::nevo::request_checker_empty checker_;
  std::shared_ptr<scripted_helper_api> helper_ = std::make_shared<scripted_helper_api>();
  std::unique_ptr<tyk::nevo::event_routing_helper_api_handler> handler_;
};

TEST_F(HelperApiHandlerTest, NetworkRequestsTakeGuidTextOnly) {
  // Both network requests refuse an object, a number, a non-GUID text, the null GUID and a null
  // argument alike.
  for (const char* path : {"app.nevo.helper_api.is_network_vpn", "app.nevo.helper_api.get_network_connections_types"}) {
    for (const Json::Value& bad : {Json::Value(Json::objectValue), Json::Value(7), Json::Value("x"), Json::Value(kNull),
                                   Json::Value()}) {
      const answer a = send(path, bad);
      EXPECT_TRUE(a.processed);
      EXPECT_TRUE(a.reply.isNull()) << path << " " << bad.toStyledString();
      EXPECT_EQ(a.error["code"].asUInt(), 87u) << path << " " << bad.toStyledString();
      EXPECT_EQ(a.error["description"], kGuidText);
    }
  }
  // None of the refused arguments reached the helper.
  EXPECT_TRUE(helper_->asked().empty());
  // 3 is the probably_vpn the double answers.
  EXPECT_EQ(send("app.nevo.helper_api.is_network_vpn", Json::Value(kId)).reply, 3);
  const answer types = send("app.nevo.helper_api.get_network_connections_types", Json::Value(kId));
  EXPECT_EQ(types.reply.size(), 2u);
  // The double's second type, 71, arrives as given.
  EXPECT_EQ(types.reply[1], 71);
  EXPECT_EQ(helper_->asked(), (std::vector<std::string>{std::string("vpn ") + kId, std::string("types ") + kId}));
}

TEST_F(HelperApiHandlerTest, GetGeoReadsItsOptionalMembersAndWantsAnObject) {
  struct Case {
    const char* arguments;
    std::string asked;
  };
  // Only network-id, with a hyphen, is read, and only as GUID text; refresh counts only as boolean
  // true. Anything else falls back to the null GUID without refresh and is not an error.
  const Case cases[] = {
      {"{}", std::string("geo ") + kNull},
      {R"({"network-id": "x"})", std::string("geo ") + kNull},  // text that is no GUID: no id
      {R"({"network_id": "{0123ABCD-4567-89EF-0123-456789ABCDEF}"})", std::string("geo ") + kNull},
      {R"({"network-id": 5, "refresh": "yes"})", std::string("geo ") + kNull},
      {R"({"network-id": "{0123ABCD-4567-89EF-0123-456789ABCDEF}", "refresh": true})",
       std::string("geo ") + kId + " refresh"},
  };
  for (const Case& c : cases) {
    const answer a = send("app.nevo.helper_api.get_geo", kq::testing::json(c.arguments));
    EXPECT_EQ(a.reply["result"], 0) << c.arguments;
    EXPECT_TRUE(a.error.isNull()) << c.arguments;
    EXPECT_EQ(helper_->asked().back(), c.asked) << c.arguments;
  }
  const size_t before = helper_->asked().size();
  const Json::Value text("{}");
  // No argument at all, and a string that merely reads '{}', are both refused as non-objects.
  for (const Json::Value* bad : {static_cast<const Json::Value*>(nullptr), &text}) {
    const answer a = send("app.nevo.helper_api.get_geo", bad);
    EXPECT_EQ(a.error["code"].asUInt(), 87u);
    EXPECT_EQ(a.error["description"], "Argument must be type object");
  }
  // Neither refused call reached the helper.
  EXPECT_EQ(helper_->asked().size(), before);
  // What the helper API throws becomes the exception object.
  helper_->throw_geo = true;
  // Still processed: the thrown message goes into error.exception.errorMessage.
  const answer a = send("app.nevo.helper_api.get_geo", Json::Value(Json::objectValue));
  EXPECT_TRUE(a.processed);
  EXPECT_EQ(a.error["exception"]["errorMessage"], "geo failed");
}

// Only a modifying network request is refused, and only when the parameters carry caller fields
// without an elevated flag of 1. A request with no caller fields proceeds.
TEST(NEVORequestChecker, RefusesNetworkChangesFromCallersThatAreNotElevated) {
  namespace rpc = tyk::event_routing::rpc;
  using tyk::nevo::request_action;
  using tyk::nevo::request_group;
  tyk::standalone::NEVORequestChecker checker;
  // limited carries a full caller identity with elevated 0, and elevated is its copy with 1.
  // identity_without_elevation has only a caller session, and in_process has no caller fields,
  // just target_session.
  tyk::event_routing::routing_parameters limited, elevated, in_process, identity_without_elevation;
  limited[rpc::caller_pid_parameter].number = 40;
  limited[rpc::caller_session_parameter].number = 1;
  limited[rpc::caller_user_parameter].text = "S-1-5-21-1-1001";
  limited[rpc::caller_elevated_parameter].number = 0;
  elevated = limited;
  elevated[rpc::caller_elevated_parameter].number = 1;
  identity_without_elevation[rpc::caller_session_parameter].number = 1;
  in_process["target_session"].number = 1;
  struct Case {
    request_group group;
    bool modifying;
    const tyk::event_routing::routing_parameters& parameters;
    bool refused;
  };
  const Case cases[] = {
      {request_group::network, true, limited, true},
      {request_group::network, true, identity_without_elevation, true},
      {request_group::network, true, elevated, false},
      {request_group::network, true, in_process, false},
      {request_group::network, false, limited, false},     // reads are open
      {request_group::storage, true, limited, false},      // storage and helper requests too
      {request_group::helper_api, true, limited, false},
  };
  for (const Case& c : cases) {
    const tyk::nevo::request_checker_result r = checker.check(c.group, c.modifying, c.parameters);
    EXPECT_EQ(r.action, c.refused ? request_action::abort : request_action::proceed)
        << static_cast<int>(c.group) << " " << c.modifying;
    if (c.refused) {
      // Every refusal carries this description.
      EXPECT_EQ(r.description.value_or(""), "Changing a network's category or name requires an administrator.");
    }
  }
}

}  // namespace
}  // namespace nevo_services_test
