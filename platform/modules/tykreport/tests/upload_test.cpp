// The telemetry client's upload to the URL the machine's image names: records of earlier
// runs and new ones arrive in batches and leave the store only once answered with a 2xx;
// a failed attempt keeps them and is tried again on the machine's clock, a bounded
// number of times; the proxy and HTTP settings carry the requests; HTTPS trusts the
// machine's root store and names resolve on the machine; a shutdown aborts an upload that
// outlasts it; a client killed between the upload and the delete loses nothing.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <kq_clock.h>
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kq/machine/certificates.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"
#include "kq/testing/settled.h"
#include "record_store.h"
#include "tyk/dorvak_client/dorvak_client.h"

namespace {

namespace net = kq::testing::net;
using kq::testing::eventually;
using tyk::dorvak_client::IDorvakClient;
using tyk::dorvak_client::IDorvakClientModule;
using tyk::threading::universal_timeout;

constexpr wchar_t kFolder[] = L"C:\\ProgramData\\Client";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Client\\report.log";

// A reply with hang set: the tests use it where a request must get no answer, for a timeout or for
// an upload that a shutdown or kill cuts short.
net::Reply silence() {
  net::Reply reply;
  reply.hang = true;
  return reply;
}

// Each test runs on a machine whose image lists tykreport and names the upload URL; SetUp loads
// the library and makes a module that logs to kLog, and each test creates the client itself from
// kFolder.
class UploadTest : public kq::testing::MachineTest {
 protected:
  UploadTest() = default;
  explicit UploadTest(net::HttpServer::Options options) : server_(options) {}

  // Where the image has the records sent.
  virtual std::string url() const { return server_.url("/records"); }

  // Calls the virtual url(), so a subclass's override decides where the image sends the records.
  Json::Value image_overrides() const override {
    Json::Value image =
        kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykreport"]}]})");
    image["telemetry"]["upload_url"] = url();
    return image;
  }
  void SetUp() override {
    MachineTest::SetUp();
    auto create = reinterpret_cast<decltype(&tyk_dorvak_client_detail_CreateDorvakClientModule)>(
        GetProcAddress(LoadLibraryW(L"tykreport.dll"), "tyk_dorvak_client_detail_CreateDorvakClientModule"));
    // An ASSERT here leaves module_ null, which TearDown checks before shutting down.
    ASSERT_NE(create, nullptr);
    module_ = create();
    module_->SetLogFile(kLog);
  }
  void TearDown() override {
    if (module_) {
      // Shuts down with a 5 s bound before the client is dropped, and only then clears the log
      // file.
      module_->Shutdown(universal_timeout::milliseconds(5000));
      client_.reset();
      module_->SetLogFile(L"");
    }
    MachineTest::TearDown();
  }

  void configure(const tyk::net::ProxySettings& proxy, const tyk::net::HttpSettings& http = {}) {
    // Reads the module's current options, puts copies of both settings in and writes them back;
    // the HTTP settings reset to defaults unless given, so each call replaces both.
    auto options = module_->GetConfiguration()->GetOptions();
    options->SetProxySettings(std::make_shared<tyk::net::ProxySettings>(proxy));
    options->SetHttpSettings(std::make_shared<tyk::net::HttpSettings>(http));
    module_->GetConfiguration()->SetOptions(options);
  }
  void start(const tyk::net::HttpSettings& http = {}) {
    client_ = module_->CreateClient(kFolder);
    configure({}, http);
  }
  void submit(int count) {
    // Each event's third payload byte is its index, so the events differ; an ASSERT failing here
    // returns only from this helper, not from the test.
    for (int i = 0; i < count; ++i) {
      tyk::dorvak_client::client_event event;
      event.category = 42;
      event.type = 1;
      event.payload = {1, 2, static_cast<uint8_t>(i)};
      ASSERT_TRUE(client_->Submit(event));
    }
  }

  static size_t stored() { return tykreport::read_records(kFolder).size(); }
  bool has_logged(const std::string& text) const { return file_content(kLog).find(text) != std::string::npos; }
  bool logged(const std::string& text) const {
    return eventually([&] { return has_logged(text); });
  }
  // The records of every request the server received, in order.
  std::vector<Json::Value> received() const {
    // A batch that failed and was sent again shows up once per request.
    std::vector<Json::Value> records;
    for (const net::Request& request : server_.requests()) {
      const Json::Value body = kq::testing::json(request.body);
      for (const Json::Value& record : body["records"]) records.push_back(record);
    }
    return records;
  }
  // A back-off waits on the machine's clock: moves it on until the condition holds.
  template <class Done>
  static bool advancing_until(Done done) {
    return eventually([&] {
      if (done()) return true;
      EXPECT_TRUE(kq::testing::settled());  // the uploader asleep in its back-off
      // Steps of 30 s match the first back-off; later back-offs double, so a 480 s wait is reached
      // in 16 steps.
      kq_clock_advance(30000);
      return false;
    });
  }

  net::HttpServer server_;
  std::shared_ptr<IDorvakClientModule> module_;
  std::shared_ptr<IDorvakClient> client_;
};

TEST_F(UploadTest, RecordsOfEarlierRunsAndNewOnesArriveInOurFormatAndLeaveTheStore) {
  server_.route("/records", net::Reply::text(204, ""));
  // An earlier run's records: one more than a request takes.
  for (int i = 0; i < 101; ++i) {
    Json::Value record;
    record["category"] = 7;
    uint64_t sequence = 0;
    // Filled through the store directly, before any client exists, so a fresh folder gives them
    // sequences 1 to 101.
    ASSERT_EQ(tykreport::append_record(kFolder, record, sequence), 0u);
  }
  client_ = module_->CreateClient(kFolder);
  tyk::net::HttpSettings http;
  http.userAgent = L"UploadTest/1.0";
  configure({}, http);
  ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  std::vector<net::Request> requests = server_.requests();
  // The 101 records split into a full batch of 100 and one of 1, each logged with its range.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(kq::testing::json(requests[0].body)["records"].size(), 100u);
  EXPECT_EQ(kq::testing::json(requests[1].body)["records"].size(), 1u);
  EXPECT_TRUE(logged("uploaded 100 records (1 to 100), HTTP 204"));
  EXPECT_TRUE(logged("uploaded 1 record (101), HTTP 204"));

  submit(2);
  // The two new records follow the earlier 101, so 103 records arrive in all.
  ASSERT_TRUE(eventually([&] { return received().size() == 103 && stored() == 0; }));
  for (const net::Request& request : server_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/records");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "UploadTest/1.0");
  }
  const std::vector<Json::Value> records = received();
  for (size_t i = 0; i < 101; ++i) EXPECT_EQ(records[i]["sequence"].asUInt64(), i + 1);
  EXPECT_EQ(records[101]["category"].asInt(), 42);
  EXPECT_EQ(records[102]["sequence"].asUInt64(), records[101]["sequence"].asUInt64() + 1);
  // A record goes as the client keeps it.
  const Json::Value& last = records.back();
  EXPECT_EQ(last["category"].asInt(), 42);
  EXPECT_EQ(last["type"].asInt(), 1);
  EXPECT_EQ(last["payload"]["base64"].asString(), "AQIB");
  // Besides the stored fields, a record carries a client id of 16 characters, a time as text and a
  // product object.
  EXPECT_EQ(last["client_id"].asString().size(), 16u);
  EXPECT_TRUE(last["time"].isString());
  EXPECT_TRUE(last["product"].isObject());
}

// How the server fails: Refused never reaches it, Unavailable answers 503, Silent never answers.
enum class Down { Refused, Unavailable, Silent };
struct Failure {
  const char* name;
  Down kind;
  const char* reason;  // in the log after "1 record (1): "
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class FailedUploadTest : public UploadTest, public ::testing::WithParamInterface<Failure> {
 protected:
  std::string url() const override {
    // Only Refused points the image at a port that refuses connections; the others go to server_.
    return GetParam().kind == Down::Refused ? "http://127.0.0.1:" + std::to_string(refusing_.port()) + "/records"
                                            : UploadTest::url();
  }
  net::RefusingPort refusing_;
};

TEST_P(FailedUploadTest, TheRecordsStayAndGoWhenTheServerAnswersAgain) {
  std::atomic<bool> healthy{false};
  // Until healthy turns true the server answers 503 or nothing, by kind; a Refused run never
  // reaches it, so healthy changes nothing there.
  server_.route("/records", [&](const net::Request&) {
    if (healthy) return net::Reply::text(200, "");
    return GetParam().kind == Down::Silent ? silence() : net::Reply::text(503, "");
  });
  tyk::net::HttpSettings http;
  // A 1 s transfer bound makes the Silent case fail with a timeout rather than wait.
  http.timeout = 1000;
  start(http);
  submit(1);
  ASSERT_TRUE(logged(std::string("upload attempt 1 of 6 failed for 1 record (1): ") + GetParam().reason))
      << file_content(kLog);
  // The first back-off is 30 s, logged at the end of the failure line.
  EXPECT_TRUE(logged("; next in 30 s"));
  EXPECT_EQ(stored(), 1u);

  healthy = true;
  if (GetParam().kind == Down::Refused) {
    // Refused: the second attempt, due once the clock passes 30 s, fails as the first did, and the
    // record stays.
    ASSERT_TRUE(advancing_until([&] { return has_logged("upload attempt 2 of 6 failed for 1 record (1)"); }));
    EXPECT_EQ(stored(), 1u);
    return;
  }
  ASSERT_TRUE(advancing_until([&] { return stored() == 0; }));
  ASSERT_EQ(received().size(), 2u);  // the attempt that failed and the one answered
  // The answered request carried the same record again, sequence 1.
  EXPECT_EQ(received()[1]["sequence"].asUInt64(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedUploadTest,
                         ::testing::Values(Failure{"Refused", Down::Refused, "Failed to connect"},
                                           Failure{"Unavailable", Down::Unavailable, "HTTP 503"},
                                           Failure{"Silent", Down::Silent, "Operation timed out"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, AfterSixFailedAttemptsTheRecordsWaitForTheNextOneStored) {
  std::atomic<bool> healthy{false};
  server_.route("/records", [&](const net::Request&) { return net::Reply::text(healthy ? 200 : 500, ""); });
  start();
  submit(1);
  for (int attempt = 1; attempt < 6; ++attempt) {
    // Back-offs double: 30 << (attempt - 1) gives 30, 60, 120, 240 and 480 s after attempts 1 to
    // 5.
    const std::string line = "upload attempt " + std::to_string(attempt) + " of 6 failed for 1 record (1): HTTP 500; next in " +
                             std::to_string(30 << (attempt - 1)) + " s";
    ASSERT_TRUE(advancing_until([&] { return has_logged(line); })) << line << "\n" << file_content(kLog);
  }
  ASSERT_TRUE(advancing_until([&] {
    return has_logged("upload attempt 6 of 6 failed for 1 record (1): HTTP 500; the records wait for the next one stored");
  }));
  EXPECT_EQ(server_.requests().size(), 6u);
  EXPECT_EQ(stored(), 1u);

  healthy = true;
  // The server is healthy now, yet nothing is sent until a new record is stored.
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(24 * 3600 * 1000ULL);  // no attempt is due any more
  submit(1);
  ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  const std::vector<net::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  // The new record starts one round that sends the old record and the new one in a single batch.
  EXPECT_EQ(kq::testing::json(requests[6].body)["records"].size(), 2u);
}

TEST_F(UploadTest, TheProxySettingsCarryTheUpload) {
  server_.route("/records", net::Reply::text(200, ""));
  // A forward proxy that wants this Basic login, a SOCKS4 proxy and a port that refuses
  // connections.
  net::ForwardProxy http_proxy({"kq", "p@ss"});
  net::Socks4Proxy socks_proxy;
  net::RefusingPort down;
  auto proxy = [](int32_t type, const wchar_t* name, uint16_t port, bool fallback = true) {
    tyk::net::ProxySettings settings;
    settings.type = type;
    settings.name = name;
    settings.port = port;
    settings.fallback = fallback;
    return settings;
  };
  // Type 2 with authorization 1: an HTTP proxy with a Basic login.
  tyk::net::ProxySettings login = proxy(2, L"127.0.0.1", http_proxy.port());
  login.authorization = 1;
  login.userName = L"kq";
  login.password = L"p@ss";
  // The counts are running totals over the cases in order: a case that uses no proxy leaves them
  // as the previous case left them.
  struct Case {
    const char* name;
    tyk::net::ProxySettings proxy;
    size_t through_http_proxy;   // requests the HTTP proxy has relayed by then
    size_t through_socks_proxy;  // tunnels the SOCKS proxy has granted by then
  } cases[] = {
      {"an HTTP proxy with a Basic login", login, 1, 0},
      {"a SOCKS4 proxy found by name", proxy(3, L"localhost", socks_proxy.port()), 1, 1},
      {"the system's proxy: none here", proxy(1, L"127.0.0.1", http_proxy.port()), 1, 1},
      {"a proxy that is down, with fallback", proxy(2, L"127.0.0.1", down.port()), 1, 1},
  };
  // One client for all cases; each configure changes only the options, and the next record goes
  // with them.
  client_ = module_->CreateClient(kFolder);
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.proxy);
    submit(1);
    ++sent;
    ASSERT_TRUE(eventually([&] { return stored() == 0 && received().size() == sent; }));
    size_t granted = 0;
    for (const auto& tunnel : socks_proxy.requests()) granted += tunnel.granted && tunnel.port == server_.port();
    EXPECT_EQ(http_proxy.requests().size(), c.through_http_proxy);
    EXPECT_EQ(granted, c.through_socks_proxy);
  }
  // The first record went through the forward proxy with its full URL as the target, as an HTTP
  // proxy receives it.
  const net::ForwardProxy::Record relayed = http_proxy.requests().at(0);
  EXPECT_EQ(relayed.method, "POST");
  EXPECT_EQ(relayed.target, server_.url("/records"));
  EXPECT_EQ(relayed.proxy_authorization, "Basic a3E6cEBzcw==");
  EXPECT_EQ(relayed.status, 0);
  // The down proxy with fallback: the failure is logged and the same record goes without a proxy.
  EXPECT_TRUE(logged("upload through the proxy failed (")) << file_content(kLog);

  // Without fallback a proxy that is down keeps the records.
  configure(proxy(2, L"127.0.0.1", down.port(), false));
  submit(1);
  // Without fallback the attempt fails; each earlier case sent one record, so this one's sequence
  // is sent + 1.
  EXPECT_TRUE(logged("upload attempt 1 of 6 failed for 1 record (" + std::to_string(sent + 1) + "): "));
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(file_content(kLog).find("p@ss"), std::string::npos);
}

// The caller's objects may change or go once handed over: the upload keeps what it got.
TEST_F(UploadTest, TheUploadKeepsTheOptionsAsTheyWereHandedOver) {
  server_.route("/records", net::Reply::text(200, ""));
  net::ForwardProxy http_proxy;
  auto proxy = std::make_shared<tyk::net::ProxySettings>();
  proxy->type = 2;
  proxy->name = L"127.0.0.1";
  proxy->port = http_proxy.port();
  proxy->fallback = false;
  auto options = module_->GetConfiguration()->GetOptions();
  options->SetProxySettings(proxy);
  client_ = module_->CreateClient(kFolder);
  module_->GetConfiguration()->SetOptions(options);
  // Had the upload read this object, type 0 would have sent the record directly and the proxy
  // would count no request.
  proxy->type = 0;
  submit(1);
  ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  EXPECT_EQ(http_proxy.requests().size(), 1u);
}

class HttpsUploadTest : public UploadTest {
 protected:
  // An HTTPS server whose CA the machine does not trust until add_roots below.
  HttpsUploadTest() : UploadTest({true, net::CertKind::Valid}) {}
  // A name the machine's hosts file answers, one the certificate carries.
  std::string url() const override { return server_.url("/records", "upload.kit.test"); }
};

TEST_F(HttpsUploadTest, TheUploadTrustsTheMachinesRootStoreAndResolvesNamesOnTheMachine) {
  // The machine's hosts file maps the name to the local server.
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 upload.kit.test\r\n");
  server_.route("/records", net::Reply::text(200, ""));
  start();
  submit(1);
  // The server was reached by its name, but its CA is not one of the machine's yet.
  ASSERT_TRUE(logged("upload attempt 1 of 6 failed for 1 record (1): SSL certificate problem")) << file_content(kLog);
  EXPECT_EQ(stored(), 1u);

  // With the CA in the machine's root store, the next attempt's new handle trusts the server.
  kq::machine::certificates::add_roots(net::test_ca_pem());
  ASSERT_TRUE(advancing_until([&] { return stored() == 0; }));
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Host"), "upload.kit.test:" + std::to_string(server_.port()));
}

TEST_F(UploadTest, AShutdownAbortsAnUploadThatOutlastsItsTimeOutAndTheRecordsStay) {
  server_.route("/records", silence());
  start();
  submit(1);
  // The request is under way and the server will never answer it.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 1; }));
  // A 100 ms bound is shorter than the hanging upload, so the shutdown aborts it.
  module_->Shutdown(universal_timeout::milliseconds(100));
  EXPECT_TRUE(logged("Shutdown: stores or uploads still under way at the time-out"));
  EXPECT_TRUE(logged("upload of 1 record (1) aborted; the records stay"));
  EXPECT_EQ(stored(), 1u);
  tyk::dorvak_client::client_event event;
  EXPECT_FALSE(client_->Submit(event));
}

// Killed while its request waits for the answer: the next run sends the records again.
TEST_F(UploadTest, AClientKilledBetweenItsUploadAndTheDeleteLosesNoRecord) {
  std::atomic<bool> answer{false};
  server_.route("/records", [&](const net::Request&) { return answer ? net::Reply::text(200, "") : silence(); });
  {
    // A child process stores 3 records in the same folder and starts uploading them.
    kq::testing::HostProcess probe("report_probe", {"3"});
    std::string line;
    ASSERT_TRUE(probe.read_line(&line));
    ASSERT_EQ(line, "stored");
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    // Killed while the server holds its request unanswered, so no delete has run.
    probe.kill(SIGKILL);
    EXPECT_EQ(probe.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(stored(), 3u);

  answer = true;
  // A second run with nothing new to store still sends what the first left behind.
  kq::testing::HostProcess probe("report_probe", {"0"});
  std::string line;
  ASSERT_TRUE(probe.read_line(&line));
  ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  std::multiset<uint64_t> sequences;
  for (const Json::Value& record : received()) sequences.insert(record["sequence"].asUInt64());
  for (uint64_t sequence : {1, 2, 3}) EXPECT_GE(sequences.count(sequence), 1u) << sequence;
  EXPECT_EQ(sequences.count(1), 2u);  // the one under way when it was killed went twice
  probe.close_stdin();
  EXPECT_EQ(probe.wait(), 0);
}

}  // namespace
