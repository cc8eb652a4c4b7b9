// The messaging server in this test process with the real engine, router and network
// watcher; the network-environment engine's connectivity request and the parameters
// provider answered by handlers of the test. The provider can be held, which keeps the
// action queue's worker inside a push while the test queues more.
#pragma once
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "messaging_fixture.h"
#include "opm_event_routing/opm_event_routing_server.h"
#include "serialization/data_holders.h"
#include "utils/json_helpers.h"

namespace opm_test {

// A server on the test's clock.
class clocked_server final : public tyk::opm::interprocess::opm_event_routing_server {
 public:
  clocked_server(std::shared_ptr<fixed_clock> clock, std::unique_ptr<tyk::opm::opm_network_watcher_intf> watcher)
      : opm_event_routing_server(std::move(watcher), nullptr), clock_(std::move(clock)) {}
  std::shared_ptr<tyk::opm::time_wrapper_intf> create() override { return clock_; }

 private:
  std::shared_ptr<fixed_clock> clock_;
};

// The network-environment engine and the parameters provider, as far as the server asks.
class Neighbours final : public tyk::event_routing::JsonHandlers {
 public:
  Neighbours() {
    AddJsonRequestHandler("app.nevo.global.get_connectivity", &Neighbours::connectivity, "test");
    AddJsonRequestHandler("app.ppprovider.GetUrlParamsBase64Ex", &Neighbours::provider, "test");
  }
  ~Neighbours() override { clear(); }

  void connectivity(const Json::Value& params, Json::Value& result, Json::Value&) {
    connectivity_payloads.add(tyk::json::to_compact_string(params));
    std::lock_guard<std::mutex> hold(mutex_);
    result = connectivity_reply_;
  }
  void provider(const Json::Value& params, Json::Value& result, Json::Value& error) {
    provider_requests.add(tyk::json::to_compact_string(params));
    if (hold_provider) {
      provider_entered.set();
      release_provider.wait(60000);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    result = provider_reply_;
    error = provider_error_;
  }
  void answer_connectivity(const std::string& reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    connectivity_reply_ = kq::testing::json(reply);
  }
  void answer_provider(const std::string& reply, const std::string& error = "null") {
    std::lock_guard<std::mutex> hold(mutex_);
    provider_reply_ = kq::testing::json(reply);
    provider_error_ = kq::testing::json(error);
  }

  kq::testing::Arrivals<std::string> connectivity_payloads;
  kq::testing::Arrivals<std::string> provider_requests;
  std::atomic<bool> hold_provider{false};
  kq::testing::Event provider_entered;
  kq::testing::Event release_provider;

 private:
  std::mutex mutex_;
  Json::Value connectivity_reply_ = kq::testing::json(R"({"ipv4": 500, "ipv6": 0})");
  Json::Value provider_reply_ = kq::testing::json(R"({"data": "?data=QUJD"})");
  Json::Value provider_error_;
};

class ServerTest : public MessagingTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = MessagingTest::image_overrides();
    image["libraries"][0]["names"].append("tykrouterrpc");
    return image;
  }
  void SetUp() override {
    MessagingTest::SetUp();
    neighbours_ = std::make_unique<Neighbours>();
  }
  void TearDown() override {
    if (neighbours_) neighbours_->release_provider.set();
    server_.reset();
    neighbours_.reset();
    MessagingTest::TearDown();
  }
  // The server as the messaging plug-in makes it: the watcher asks with false.
  tyk::opm::interprocess::opm_event_routing_server& start_server() {
    server_ = std::make_unique<clocked_server>(clock_, tyk::opm::opm_nevo_factory().create(nullptr, false));
    server_->initialize(L"zentu_kq", 154);
    return *server_;
  }
  // {"CampaignDefinitions": {"Version": 1, "Messaging": [...]}} as text, handed over.
  void define(const std::string& messages, uint32_t version = 1) {
    Json::Value made;
    made["CampaignDefinitions"]["Version"] = 1;
    made["CampaignDefinitions"]["Messaging"] = kq::testing::json(messages);
    server_->set_campaign_definition_data(tyk::json::to_compact_string(made), version);
  }
  // {"result": ..., "error": ...} of an in-process request.
  static Json::Value request(const std::string& name, const Json::Value& params) {
    Json::Value reply(Json::objectValue), result, error;
    tyk::event_routing::SendJsonRequest(name, params, result, error, {});
    reply["result"] = result;
    reply["error"] = error;
    return reply;
  }
  static void raise(const std::string& name, const Json::Value& data) {
    tyk::event_routing::RaiseJsonEvent(name, data, {});
  }
  static void connectivity_changed(int ipv4, int ipv6) {
    Json::Value data;
    data["timestamp"] = 1;
    data["connectivity"]["ipv4"] = ipv4;
    data["connectivity"]["ipv6"] = ipv6;
    raise("app.nevo.global.connectivity_changed", data);
  }
  // Runs an event through the queue and returns once the engine has seen it: what was
  // queued before it (of its priority or higher) has run.
  void drain(const std::string& sentinel = "sentinel") {
    const size_t before = logged_count("0 opm: This event type '" + sentinel + "' is not used in any message "
                                       "definition - skipped.");
    server_->set_event(sentinel);
    ASSERT_TRUE(kq::testing::eventually([&] {
      return logged_count("0 opm: This event type '" + sentinel + "' is not used in any message definition - "
                          "skipped.") > before;
    }));
  }
  // Keeps the worker inside a push of placement "P" (which must hold active messages)
  // until the provider is released.
  void hold_worker() {
    neighbours_->hold_provider = true;
    raise("zentu_kq.opm.register_client", 1);
    ASSERT_TRUE(neighbours_->provider_entered.wait());
  }
  void release_worker() {
    neighbours_->hold_provider = false;
    neighbours_->release_provider.set();
  }

  // 2029-12-31 17:30:00 UTC.
  static constexpr __time64_t kNow = 1893432600;

  std::shared_ptr<fixed_clock> clock_ = std::make_shared<fixed_clock>(kNow);
  std::unique_ptr<Neighbours> neighbours_;
  std::unique_ptr<clocked_server> server_;
};

}  // namespace opm_test
