// The fixture of the RPC module's tests: a machine with the routing core, serialization
// and the RPC module, taken through their exports as a program would.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/routing_core_test.h"
#include "raw_peer.h"
#include "tyk/event_routing/rpc.h"

namespace rpc_testing {

using namespace tyk::event_routing;
using namespace tyk::event_routing::rpc;

using Seen = kq::testing::Arrivals<std::string>;

class RpcTest : public kq::testing::RoutingCoreTest {
 protected:
  std::vector<std::string> more_libraries() const override { return {"tykrouterrpc"}; }
  void SetUp() override {
    RoutingCoreTest::SetUp();
    if (HasFatalFailure()) return;
    rpc_ = export_of<decltype(&::tyk_event_routing_rpc_detail_CreateRpcModule)>(
        L"tykrouterrpc.dll", "tyk_event_routing_rpc_detail_CreateRpcModule")();
    ASSERT_TRUE(rpc_);
    routing_->GetNamedEventRouting(adhoc_, "rpc_adhoc");
  }
  void TearDown() override {
    handles_.clear();
    if (rpc_) rpc_->CloseEndpoints();
    RoutingCoreTest::TearDown();
  }
  std::shared_ptr<IRpcEndpoint> endpoint(const std::wstring& name, int32_t kind = 0, accept_filter accept = {}) {
    std::shared_ptr<IRpcEndpoint> e;
    rpc_->CreateEndpoint(e, endpoint_descr{name, kind, {}}, 0, 0, 0, std::move(accept), {});
    return e;
  }
  // Before the test's locals that handlers write to go (what arrives late, such as the
  // ends of connections, finds no handler).
  void drop_handlers() { handles_.clear(); }
  void on_request(const std::string& name, request_handler handler) {
    registration_handle h;
    requests_->Register(h, name, 0, std::move(handler), "test");
    handles_.push_back(h);
  }
  void on_event(const std::shared_ptr<IEventRouting>& router, const std::string& name, event_handler handler) {
    registration_handle h;
    router->Subscribe(h, nullptr, name, {}, std::move(handler), "test");
    handles_.push_back(h);
  }
  // Events of a name as "<event> <payload text>", from the router given.
  void record(const std::shared_ptr<IEventRouting>& router, const std::string& name, Seen& seen) {
    on_event(router, name, [&seen](const std::string& event, const data_holder& data, const routing_parameters&) {
      seen.add(event + " " + text_of(data));
    });
  }
  std::string socket(const std::string& address) const { return root() + "/run/rpc/" + address; }
  std::string canonical_root() const { return std::filesystem::weakly_canonical(root()).string(); }
  // The transport's log, once it holds the text (or after a generous bound).
  bool logged(const std::string& text) const {
    return kq::testing::eventually([&] { return log().find(text) != std::string::npos; });
  }
  std::string log() const {
    std::ifstream in(root() + "/run/rpc.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<rpc::IModule> rpc_;
  std::shared_ptr<IEventRouting> adhoc_;
  std::vector<registration_handle> handles_;
};

inline const endpoint_descr kService{L"KqTestSvc", 0, {}};

}  // namespace rpc_testing
