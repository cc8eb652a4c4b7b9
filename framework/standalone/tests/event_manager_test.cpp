// The event manager over the maker's telemetry libraries: events reach the telemetry
// client, which keeps one record each in its folder (read back with kqmachine), only
// between Init and Uninit; the stop gives the client 15 s; the logs go to
// event_manager.log and are switched off; the proxy of Proxy.ini reaches the client,
// whose upload goes through it.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;
using tyk::standalone::EventManager;
namespace em = tyk::event_manager;

// The telemetry libraries write this log. Tests compare its whole text before and after a stop,
// and expect it to be empty when Init fails.
constexpr wchar_t kEventLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\event_manager.log";
// make_event stamps this product code on every event it builds. Each record must carry exactly
// this value, even when a product identity supplies a different code.
constexpr uint32_t kProductCode = 154 | 0x40000000;

// Adds the three telemetry libraries to the machine image and registers a Paths plug-in, so that
// EventManager::Init can find its folders.
class EventManagerTest : public StandaloneTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = StandaloneTest::image_overrides();
    // The names are appended to the name list of the image's first library entry, after whatever
    // the base image already lists.
    for (const char* name : {"tykeventhub", "tykeventsink", "tykreport"}) image["libraries"][0]["names"].append(name);
    return image;
  }
  void SetUp() override {
    StandaloneTest::SetUp();
    // Registered after the base set-up has run. A test that registers another plug-in named
    // "Paths" later, as the NotPaths test does, makes Init find that one instead.
    tyk::standalone::GetPluginManager()->Register(std::make_shared<tyk::standalone::Paths>(kProductKey));
  }
  void TearDown() override {
    // The manager is one process-wide instance, so it is stopped here to leave the next test with
    // a stopped manager. The first test shows that an Uninit on a stopped manager calls no
    // component.
    EventManager::Instance()->Uninit();
    StandaloneTest::TearDown();
  }

  // Builds an event of type 1 with the given category through the event-manager module. Its
  // payload gets format -1 and format version 1, which the records expose as type, format and
  // format_version.
  static std::shared_ptr<em::IEvent> make_event(int32_t category, std::vector<uint8_t> payload) {
    std::shared_ptr<em::IEvent> event;
    em::detail::acquire_event_manager_module(event, kProductCode, category, 1);
    event->SetPayload(-1, 1, payload);
    return event;
  }
  std::string event_log() const { return file_content(kEventLog); }
};

// The product as the service describes itself to the telemetry libraries.
class Identity final : public tyk::sdk::implements<Identity, em::IProductIdentity> {
 public:
  // Each getter either writes its out-parameter and returns true, or returns false without
  // writing. The code 154 given here loses to the event's own code in the record.
  bool GetProductCode(uint32_t& code) override { return (code = 154), true; }
  bool GetProductSubcode(uint32_t& subcode) override { return (subcode = 1), true; }
  bool GetProductVersion(std::wstring& text) override { return (text = L"1.4.2.118"), true; }
  bool GetBuildNumber(uint32_t& build) override { return (build = 118), true; }
  bool GetReserved1(std::wstring&) override { return false; }
  // The record must not contain the cookie's text anywhere; the second test searches the
  // serialized record for it.
  bool GetCookie(std::wstring& cookie) override { return (cookie = L"private"), true; }
  bool GetHardwareId(std::wstring& id) override { return (id = L"HW-1"), true; }
  bool GetInstallationGuid(std::wstring& guid) override { return (guid = L"{G}"), true; }
  bool GetReserved2(std::wstring&) override { return false; }
  bool GetReserved3(std::wstring&) override { return false; }
  std::vector<std::string> GetBlockNames() override { return {}; }
  bool GetBlock(const std::string&, std::vector<uint8_t>&) override { return false; }
  bool GetReserved4(std::wstring&) override { return false; }
  bool GetReserved5(std::wstring&) override { return false; }
};

// A plug-in named "Paths" that is no IPaths.
class NotPaths : public tyk::standalone::ILibrary {
 public:
  // The plug-in answers to the name Paths only, so Init finds it by name but its query for IPaths
  // fails.
  std::wstring GetName() override { return L"Paths"; }
};

TEST_F(EventManagerTest, EventsReachTheTelemetryClientOnlyWhileTheManagerRuns) {
  std::shared_ptr<EventManager> manager = EventManager::Instance();
  ASSERT_EQ(manager, EventManager::Instance());
  // Before Init the send returns false. The count of two records after Init shows that this event
  // was never stored.
  EXPECT_FALSE(manager->sendEventSafe(make_event(42, {1})));

  manager->Init();
  EXPECT_FALSE(manager->sendEventSafe(nullptr));
  EXPECT_TRUE(manager->sendEventSafe(make_event(42, {1, 2, 3})));
  EXPECT_TRUE(manager->sendEventSafe(make_event(2, {})));

  // The records are read back from the client's folder in the order they were kept. The checks
  // below rely on the category-42 event coming first.
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["category"].asInt(), 42);
  EXPECT_EQ(kept[0]["type"].asInt(), 1);
  EXPECT_EQ(kept[0]["product"]["code"].asUInt(), kProductCode);
  EXPECT_EQ(kept[0]["payload"]["format"].asInt(), -1);
  EXPECT_EQ(kept[0]["payload"]["format_version"].asInt(), 1);
  // The payload bytes 1, 2, 3 appear as their Base64 text, while the second event's empty payload
  // shows only as a size of 0.
  EXPECT_EQ(kept[0]["payload"]["base64"].asString(), "AQID");
  EXPECT_EQ(kept[1]["category"].asInt(), 2);
  EXPECT_EQ(kept[1]["payload"]["size"].asUInt(), 0u);
  // Sequence numbers rise from one record to the next, and both records share one 16-character
  // client id.
  EXPECT_LT(kept[0]["sequence"].asUInt64(), kept[1]["sequence"].asUInt64());
  EXPECT_EQ(kept[0]["client_id"].asString().size(), 16u);
  EXPECT_EQ(kept[0]["client_id"], kept[1]["client_id"]);

  manager->Uninit();
  EXPECT_FALSE(manager->sendEventSafe(make_event(42, {4})));
  // Still two records: the event sent after Uninit was refused and not stored.
  EXPECT_EQ(telemetry().size(), 2u);
  const std::string log = event_log();
  EXPECT_NE(log.find("tykeventhub: started"), std::string::npos) << log;
  EXPECT_NE(log.find("tykeventsink: consumer created"), std::string::npos) << log;
  EXPECT_NE(log.find("tykreport: client created over C:\\ProgramData\\Zentu Software\\Kilnquest\\dorvak_client"),
            std::string::npos)
      << log;
  // The client's shutdown is given 15000 ms.
  EXPECT_NE(log.find("tykreport: Shutdown (time-out 15000 ms)"), std::string::npos) << log;
  EXPECT_NE(log.find("tykeventhub: stopped"), std::string::npos) << log;

  // The logs are off and a second stop calls no component.
  manager->Uninit();
  // The module is started and stopped directly, bypassing the manager, to show that even then
  // nothing more reaches the log.
  em::detail::event_manager_module()->Start();
  em::detail::event_manager_module()->Stop();
  EXPECT_EQ(event_log(), log);

  // A further start runs again, over the records kept.
  manager->Init();
  // The count goes from 2 to 3: the restart keeps the two earlier records and adds this one.
  EXPECT_TRUE(manager->sendEventSafe(make_event(5, {9})));
  EXPECT_EQ(telemetry().size(), 3u);
}

TEST_F(EventManagerTest, RecordsCarryTheProductIdentityHandedToTheEventManager) {
  std::shared_ptr<EventManager> manager = EventManager::Instance();
  manager->Init();
  // The identity is set after Init and before the send. It is reset to null at the end so that
  // this process-wide setting does not reach later tests.
  em::detail::set_product_identity(std::make_shared<Identity>());
  ASSERT_TRUE(manager->sendEventSafe(make_event(42, {7})));
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 1u);
  const Json::Value& product = kept[0]["product"];
  EXPECT_EQ(product["code"].asUInt(), kProductCode);  // the event's own code wins
  EXPECT_EQ(product["subcode"].asUInt(), 1u);
  EXPECT_EQ(product["version"].asString(), "1.4.2.118");
  EXPECT_EQ(product["build"].asUInt(), 118u);
  EXPECT_EQ(product["hardware_id"].asString(), "HW-1");
  EXPECT_EQ(product["installation_guid"].asString(), "{G}");
  // The whole record is serialized and searched for the identity's cookie text.
  EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), kept[0]).find("private"), std::string::npos);
  em::detail::set_product_identity(nullptr);
}

// Init throws a framework error that names IPaths. Afterwards sends are refused, the log is empty
// and no record exists, which together show that no component was started.
TEST_F(EventManagerTest, WithoutPathsInitFailsBeforeItTouchesAComponent) {
  tyk::standalone::GetPluginManager()->Register(std::make_shared<NotPaths>());
  std::shared_ptr<EventManager> manager = EventManager::Instance();
  try {
    manager->Init();
    ADD_FAILURE() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Could not QueryInterface \"IPaths\"");
  }
  EXPECT_FALSE(manager->sendEventSafe(make_event(42, {1})));
  EXPECT_EQ(event_log(), "");
  EXPECT_TRUE(telemetry().empty());
}

TEST_F(EventManagerTest, TheClientGetsTheProxyOfProxyIni) {
  // The return value is not checked, so a setup folder that already exists does no harm.
  CreateDirectoryW(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\setup", nullptr);
  write_file(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\setup\\Proxy.ini",
             "[ProxySettings]\r\nProxyType=2\r\nProxyName=proxy.example\r\nPort=3128\r\nUserName=u\r\n"
             "UserPass=c2VjcmV0\r\nFallback=0\r\n");
  std::shared_ptr<EventManager> manager = EventManager::Instance();
  manager->Init();
  // ConfigureClient, called after Init, hands the settings of Proxy.ini to the client module's
  // options, and the test reads them back from there.
  manager->ConfigureClient();

  auto options = tyk::dorvak_client::detail::get_client_module()->GetConfiguration()->GetOptions();
  std::shared_ptr<tyk::net::ProxySettings> proxy = options->GetProxySettings();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->type, 2);
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_EQ(proxy->name, L"proxy.example");
  EXPECT_EQ(proxy->userName, L"u");
  EXPECT_EQ(proxy->password, L"secret");
  EXPECT_FALSE(proxy->fallback);
  EXPECT_EQ(proxy->authorization, 0);  // no key: the default
  // The HTTP timeout of 3600000 ms is one hour.
  EXPECT_EQ(options->GetHttpSettings()->timeout, 3600000);
  const std::string log = event_log();
  EXPECT_NE(log.find("options: proxy type 2, server \"proxy.example\" port 3128"), std::string::npos) << log;
  // The log names the proxy's type, server and port, but never the password.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The machine names an upload URL.
class UploadingEventManagerTest : public EventManagerTest {
 protected:
  // Points the machine's upload URL at the local HTTP server, so the client uploads there.
  Json::Value image_overrides() const override {
    Json::Value image = EventManagerTest::image_overrides();
    image["telemetry"]["upload_url"] = server_.url("/records");
    return image;
  }
  // The local server receives the uploads. The forward proxy's port goes into Proxy.ini; both are
  // fixture members that live for the whole test.
  kq::testing::net::HttpServer server_;
  kq::testing::net::ForwardProxy proxy_;
};

TEST_F(UploadingEventManagerTest, RecordsGoThroughTheProxyOfProxyIniAndLeaveTheStore) {
  server_.route("/records", kq::testing::net::Reply::text(200, ""));
  CreateDirectoryW(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\setup", nullptr);
  write_file(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\setup\\Proxy.ini",
             "[ProxySettings]\r\nProxyType=2\r\nProxyName=127.0.0.1\r\nPort=" + std::to_string(proxy_.port()) +
                 "\r\nFallback=0\r\n");
  std::shared_ptr<EventManager> manager = EventManager::Instance();
  manager->Init();
  manager->ConfigureClient();
  ASSERT_TRUE(manager->sendEventSafe(make_event(42, {1, 2, 3})));
  // The upload runs in the background, so the test waits until the record has left the client's
  // folder and the server has seen a request.
  ASSERT_TRUE(kq::testing::eventually([&] { return telemetry().empty() && !server_.requests().empty(); }));

  ASSERT_EQ(proxy_.requests().size(), 1u);
  // The proxy saw exactly one request, aimed at the server's full URL. The server's body holds a
  // "records" array carrying the sent event.
  EXPECT_EQ(proxy_.requests()[0].target, server_.url("/records"));
  const Json::Value records = kq::testing::json(server_.requests()[0].body)["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["category"].asInt(), 42);
  EXPECT_EQ(records[0]["payload"]["base64"].asString(), "AQID");
}

}  // namespace
