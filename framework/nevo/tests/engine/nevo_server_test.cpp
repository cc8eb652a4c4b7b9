// The engine's module and start, and the service's plug-in "NEVO", over the real notifier
// on the simulated machine, in this test program as a program of the product.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kq/machine/nlm.h"
#include "kq/testing/eventually.h"
#include "services_fixture.h"
#include "standalone/nevo_server.h"
#include "standalone/plugin_manager.h"
#include "tyk/framework/nevo/nevo_event_routing_server.h"
#include "tyk/framework/nevo/nevo_module.h"

namespace nevo_services_test {
namespace {

using kq::testing::eventually;
using tyk::standalone::GetPluginManager;

constexpr char kProgramImage[] = R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_nevo_engine_tests.exe",
                  "target": "framework_nevo_engine_tests"}]})";

// The engine's 25 requests (the common-storage ones take the value's name as their last part).
constexpr const char* kEngineRequests[] = {
    "app.nevo.get_status", "app.nevo.global.get_connectivity", "app.nevo.global.get_preferred_network.ipv4",
    "app.nevo.global.get_preferred_network.ipv6", "app.nevo.network.get", "app.nevo.network.set_category",
    "app.nevo.network.set_name", "app.nevo.storage.app.value.set", "app.nevo.storage.app.value.get",
    "app.nevo.storage.app.value.remove", "app.nevo.storage.app.preferred_network_value.set",
    "app.nevo.storage.app.preferred_network_value.get", "app.nevo.storage.app.preferred_network_value.remove",
    "app.nevo.storage.app.adapter_value.set", "app.nevo.storage.app.adapter_value.get",
    "app.nevo.storage.app.adapter_value.remove", "app.nevo.storage.common.value.set.x",
    "app.nevo.storage.common.value.get.x", "app.nevo.storage.common.value.remove.x",
    "app.nevo.storage.common.adapter_value.set.x", "app.nevo.storage.common.adapter_value.get.x",
    "app.nevo.storage.common.adapter_value.remove.x", "app.nevo.helper_api.is_network_vpn",
    "app.nevo.helper_api.get_network_connections_types", "app.nevo.helper_api.get_geo"};

// A step of the Network List Manager that the notifier reaches in its start only.
constexpr char kStartStep[] = "INetworkListManager.GetNetworks";

class NevoEngineTest : public ServicesTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ServicesTest::image_overrides();
    image["programs"] = kq::testing::json(kProgramImage)["programs"];
    image["libraries"][0]["names"].append("tykconfstore");  // the engine's log file follows a setting
    return image;
  }

  std::string dump() const {
    std::string all;
    for (const auto& line : logged()) all += line + "\n";
    return all;
  }
  void release_plugins() { std::static_pointer_cast<tyk::standalone::PluginManager>(GetPluginManager())->Clear(); }
  bool processed(const char* path, const Json::Value& arguments = Json::Value()) {
    return send(path, arguments).processed;
  }
};

TEST_F(NevoEngineTest, TheModulesLoggersAreFixedOnceTheNotifierExists) {
  auto module = tyk::nevo::detail::nevo_module_instance();
  auto first = process_logger();
  EXPECT_TRUE(module->set_logger(first));
  EXPECT_TRUE(module->set_bxlogger(nullptr));
  auto notifier = module->get_adapter_network_event_notifier();
  EXPECT_EQ(module->get_adapter_network_event_notifier(), notifier);  // the one notifier while it lives
  EXPECT_FALSE(module->set_logger(std::shared_ptr<tyk::log::ILogger>()));
  EXPECT_TRUE(module->set_logger(first));  // the same one again
  EXPECT_FALSE(module->set_bxlogger(nullptr));
  // Views are new objects over one storage manager and watcher.
  auto a = module->get_common_storage(L"Zentu Software");
  auto b = module->get_common_storage(L"Zentu Software");
  EXPECT_NE(a, b);
  a->set_geo(Json::Value(7));
  EXPECT_EQ(b->get_geo(), 7);
  auto concrete = std::dynamic_pointer_cast<tyk::nevo::nevo_module>(module);
  ASSERT_TRUE(concrete);
  EXPECT_EQ(concrete->storage_root_key(L"V"), L"SOFTWARE\\V\\Nevo\\Storage");
  EXPECT_EQ(concrete->get_storage_manager(L"V"), concrete->get_storage_manager(L"Zentu Software"));
  // Released by its holders, the notifier goes; a later demand makes a new one, whose loggers may change.
  a.reset();
  b.reset();
  notifier.reset();
  EXPECT_TRUE(module->set_bxlogger(nullptr));
  EXPECT_NE(module->get_adapter_network_event_notifier().get(), nullptr);
  EXPECT_FALSE(tyk::nevo::detail::unload_nevo_module()) << "tyknetenv.dll is never loaded";
}

TEST_F(NevoEngineTest, TheServiceStartsTheEngineOnceAndItAnswersUntilReleased) {
  EXPECT_TRUE(tyk::standalone::StartNEVOServer()) << dump();
  EXPECT_EQ(count_logged("2 NEVO: NEVOServer::Start - Starting NEVOServer"), 1u);
  EXPECT_EQ(count_logged("2 NEVO: NEVOServer::Start - NEVOServer successfully started"), 1u);
  auto plugin = GetPluginManager()->Find(L"NEVO");
  ASSERT_TRUE(plugin);
  // A second call touches nothing.
  EXPECT_FALSE(tyk::standalone::StartNEVOServer());
  EXPECT_EQ(count_logged("5 NEVO: StartNEVOServer - NEVOServer already started"), 1u);
  EXPECT_EQ(GetPluginManager()->Find(L"NEVO"), plugin);
  plugin.reset();
  // Every request of the engine is answered: the network, storage and helper requests.
  for (const char* path : kEngineRequests)
    EXPECT_TRUE(processed(path)) << path;
  release_plugins();
  EXPECT_FALSE(processed("app.nevo.get_status"));
  EXPECT_FALSE(processed("app.nevo.helper_api.get_geo", Json::Value(Json::objectValue)));
}

class NevoWithoutRoutingTest : public NevoEngineTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = NevoEngineTest::image_overrides();
    image["libraries"] = kq::testing::json(R"([{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tyktaskrun", "tykthreadstats", "tykconfstore"]}])");
    return image;
  }
};

TEST_F(NevoWithoutRoutingTest, AnEngineThatCannotBeBuiltLeavesThePluginRegistered) {
  EXPECT_FALSE(tyk::standalone::StartNEVOServer());
  EXPECT_EQ(count_logged("7 NEVO: NEVOServer::Start - Failed to initialize NEVO - "), 1u);
  EXPECT_EQ(count_logged("NEVOServer successfully started"), 0u);
  EXPECT_TRUE(GetPluginManager()->Find(L"NEVO"));
  release_plugins();  // what it built goes without a start to wait for
}

class NevoOnWindows7Test : public NevoEngineTest {
 protected:
  std::string image_name() const override { return "win7-sp1-x86"; }
  Json::Value image_overrides() const override {
    Json::Value image = NevoEngineTest::image_overrides();
    image["os"]["service_pack_major"] = 0;
    image["os"]["csd"] = "";
    return image;
  }
};

TEST_F(NevoOnWindows7Test, WithoutTheServicePackNothingStarts) {
  EXPECT_FALSE(tyk::standalone::StartNEVOServer());
  EXPECT_EQ(count_logged("2 NEVO: StartNEVOServer - NEVO server not started, system older then WIN7 SP1"), 1u);
  EXPECT_FALSE(GetPluginManager()->Find(L"NEVO"));
  EXPECT_FALSE(processed("app.nevo.get_status"));
}

TEST_F(NevoEngineTest, DestroyingTheServerWaitsForAHeldStartOnlyUpToItsBound) {
  tyk::nevo::request_checker_empty checker;
  auto server = std::make_unique<tyk::nevo::nevo_event_routing_server>(checker, L"Zentu Software", process_logger(),
                                                                        nullptr);
  kq::machine::nlm::set_fault(kStartStep, 0, -1, true);
  server->start();
  ASSERT_TRUE(eventually([] { return kq::machine::nlm::held(kStartStep); }));
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, tyk::nevo::nevo_event_routing_server::stop_wait);
  EXPECT_LT(waited, tyk::nevo::nevo_event_routing_server::stop_wait + std::chrono::seconds(20));
  EXPECT_EQ(count_logged("5 nevo_events: nevo_event_routing_server.stop.warn start still running after [seconds:10]"), 1u);
  EXPECT_FALSE(processed("app.nevo.get_status"));
  // Let go, the start runs on to its end with its own references.
  kq::machine::nlm::set_fault(kStartStep, 0, 0);
  EXPECT_TRUE(eventually([&] { return count_logged("nevo_event_routing_server.start.success") == 1; }));
}

}  // namespace
}  // namespace nevo_services_test
