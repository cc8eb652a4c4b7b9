// The product-parameters provider of the real service, started by the machine's service
// control manager: asked as the user interface asks (kqctl in session 1, or this
// process over one connection that stays open, so that its calls bring no endpoint
// events), joined with the answers of other products (xproduct_peer processes that
// answer as each test tells them), answering their public requests, and gone with the
// service's stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"
#include "service_log.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "ui_client.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "utils/replace_all.h"
#include "utils/string_conv.h"

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;
using com::zentu::ipm::ClientParameters;
using kq::testing::eventually;
using kq::testing::json;
using namespace std::chrono_literals;

constexpr wchar_t kService[] = L"KilnquestSvc";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr int kPatience = 30000;  // ms: never reached in a passing test
constexpr char kCookie[] = "kq-default";  // the default machine's installation

std::vector<std::string> own_keys() {
  std::vector<std::string> keys{"action", "p_pro", "p_vep", "p_ves", "p_vbd", "p_vty", "p_lng", "p_lid", "p_osv",
                                "p_hid", "p_midex", "p_bld", "p_age", "p_ads", "p_devrsrch", "p_thrdprt", "p_thrdanl"};
  std::sort(keys.begin(), keys.end());
  return keys;
}

ClientParameters from_bytes(const std::string& bytes) {
  ClientParameters message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

// "?data=" and escaped base64 back to the message.
ClientParameters from_data(const std::string& reply) {
  EXPECT_EQ(reply.rfind("?data=", 0), 0u) << reply;
  std::string text = reply.substr(std::min<size_t>(reply.size(), 6));
  tyk::replace_all(text, "%2B", "+");
  tyk::replace_all(text, "%2F", "/");
  tyk::replace_all(text, "%3D", "=");
  std::vector<uint8_t> bytes = tyk::base64::decode(text.data(), text.size());
  return from_bytes(std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> build_names(const ClientParameters& message) {
  return {message.buildname().begin(), message.buildname().end()};
}

// Another product of the maker: the peer program, answering as it is told.
class Peer {
 public:
  explicit Peer(const std::string& id) : id_(id), process_("xproduct_peer", {id}) {
    ready_ = next() == "ready";
  }
  ~Peer() {
    process_.close_stdin();
    process_.wait();
  }
  bool ready() const { return ready_; }

  // Its public request (GetJson, GetOpmJson, GetGPB2) answers so from now on.
  void answer(const std::string& request, const std::string& how) {
    process_.write_line("pp " + request + " " + how);
    EXPECT_EQ(next(), "pp " + request + " set");
  }
  void release() { process_.write_line("release"); }
  // "<request> <data>" of each of its requests that came in since the last call.
  std::vector<std::string> requests() {
    process_.write_line("products");
    while (next().rfind("products", 0) != 0) {
    }
    std::vector<std::string> taken;
    taken.swap(requests_);
    return taken;
  }
  // Waits for one of its requests to come in.
  bool asked(const std::string& request) {
    for (std::string line;; ) {
      for (const std::string& seen : requests_)
        if (seen.rfind(request + " ", 0) == 0) return true;
      if (!read(line)) return false;
    }
  }
  // This product's public request, asked the way another product asks it: "answer ..."
  // or "failed ...".
  std::string ask(const std::string& request, const std::string& data) {
    process_.write_line("ask ZentuKilnquest " + request + " " + data);
    return next();
  }

 private:
  // The next line; one of its requests is kept in requests_.
  bool read(std::string& line) {
    if (!process_.read_line(&line, kPatience)) return false;
    if (line.rfind(prefix_, 0) == 0) requests_.push_back(line.substr(prefix_.size()));
    return true;
  }
  // The next line that is not one of its requests; empty at the end.
  std::string next() {
    std::string line;
    while (read(line))
      if (line.rfind(prefix_, 0) != 0) return line;
    return {};
  }

  std::string id_;
  std::string prefix_ = "request public." + id_ + ".ppprovider.";
  kq::testing::HostProcess process_;
  bool ready_ = false;
  std::vector<std::string> requests_;
};

class PpProviderE2eTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // The peers and this process load the maker's libraries from the system folder.
    Json::Value image(Json::objectValue);
    image["libraries"] = kq::machine::load_image("default")["libraries"];
    image["libraries"].append(json(R"({"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun",
                  "tykthreadstats"]})"));
    // An installed product's version values, for its version parameters.
    image["registry"]["HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest"] =
        json(R"({"Version": "1.4.2.118", "SetupVersion": 118})");
    return image;
  }

  void SetUp() override {
    MachineTest::SetUp();
    // The installer's record of the installation time, for its age.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const int64_t seconds =
        static_cast<int64_t>(((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000000ULL) -
        11644473600LL;
    ASSERT_TRUE(WritePrivateProfileStringW(L"zentu-kq", L"install_time", std::to_wstring(seconds - 3 * 86400).c_str(),
                                           L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini"));
    // The provider's lines about other products are debug lines.
    ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/DebugLogging 1"), 0);
  }

  void TearDown() override {
    auto service = kq::machine::query_service(kService);
    if (service && service->state != kq::machine::kServiceStopped) run_tool("kqmachine service stop KilnquestSvc");
    if (auto module = rpc::detail::rpc_module()) module->CloseEndpoints();
    MachineTest::TearDown();
  }

  void start_service() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
    ASSERT_TRUE(eventually([&] { return kqctl("app.utils.IsServiceInitialized", "null")["result"] == true; },
                           std::chrono::milliseconds(kPatience)));
  }

  // The user interface's request through kqctl: {"error", "result"}; null when nobody
  // took it.
  Json::Value kqctl(const std::string& request, const std::string& params) {
    std::string output;
    run_tool("kqctl --session 1 call " + request + " " + kq_service_testing::quoted(params), &output);
    return kq_service_testing::last_json_line(output);
  }
  static std::string text(const std::string& value) { return R"({"$type": "string", "$value": ")" + value + R"("})"; }

  // The same from this process, over its one connection to the service.
  void route_to_service() {
    rpc::detail::rpc_module()->GetDefaultEndpoint()->SetNotificationFilter(
        "app.ppprovider.*", {L"KilnquestSvcEndpoint", 0, {}},
        [](rpc::notification_type, const std::string&, const er::routing_parameters&) {
          return rpc::notification_targets{0};
        });
  }
  static Json::Value ui(const std::string& request) {
    Json::Value reply(Json::objectValue);
    EXPECT_TRUE(er::SendJsonRequest(request, Json::Value(), reply["result"], reply["error"], {})) << request;
    return reply;
  }

  long count(const std::string& text) const {
    long found = 0;
    for (const auto& line : kq_service_testing::log_lines(host(kLog))) found += line.ends_with(text);
    return found;
  }
};

TEST_F(PpProviderE2eTest, TheUserInterfaceGetsItsOwnParametersJoinedWithOtherProducts) {
  start_service();
  // Alone: the seventeen own parameters, and the message of those with fields.
  Json::Value own = kqctl("app.ppprovider.GetJson", "null")["result"];
  EXPECT_EQ(own.getMemberNames(), own_keys());
  EXPECT_EQ(own["p_pro"], 134);
  EXPECT_EQ(own["p_bld"], kCookie);
  ClientParameters alone = from_data(kqctl("app.ppprovider.GetUrlParamsBase64", text("0"))["result"].asString());
  EXPECT_EQ(alone.element(), 0);
  EXPECT_EQ(std::vector<int>(alone.osversion().begin(), alone.osversion().end()), (std::vector<int>{10, 0}));
  EXPECT_EQ(alone.product(), 134);
  EXPECT_EQ(build_names(alone), std::vector<std::string>{kCookie});

  // One product answers, the other answers what no request can use.
  Peer a("PeerA"), b("PeerB");
  ASSERT_TRUE(a.ready() && b.ready());
  ClientParameters theirs;
  theirs.set_product(5);
  theirs.add_buildname("a");
  a.answer("GetJson", R"(json {"p_lng": "de", "p_foo": 1})");
  a.answer("GetOpmJson", R"(json {"x": 1})");
  a.answer("GetGPB2", "bytes " + to_narrow(tyk::hex_digits(theirs.SerializeAsString().data(),
                                                            theirs.ByteSizeLong(), true)));
  b.answer("GetJson", R"(json "text")");
  b.answer("GetOpmJson", "json [1, 2]");
  b.answer("GetGPB2", "bytes 30072a0561");  // LicensesCount 7, then a BuildName cut short
  // They join once the service's list has them: an endpoint event (kqctl's connection)
  // rebuilds it.
  Json::Value joined;
  bool b_asked = false;
  ASSERT_TRUE(eventually([&] {
    joined = kqctl("app.ppprovider.GetJson", R"({"asked": 1})")["result"];
    for (const std::string& request : b.requests()) b_asked = b_asked || request.rfind("GetJson ", 0) == 0;
    return joined.isMember("p_foo") && b_asked;
  }, std::chrono::milliseconds(kPatience)));
  EXPECT_EQ(joined.size(), 18u);
  EXPECT_EQ(joined["p_foo"], 1);
  EXPECT_EQ(joined["p_lng"], own["p_lng"]) << "the own value wins";
  EXPECT_EQ(kqctl("app.ppprovider.GetOpmJson", "null"), json(R"({"error": null, "result": {"PeerA.x": 1}})"));
  std::string url = kqctl("app.ppprovider.GetUrlParams", text(""))["result"].asString();
  EXPECT_EQ(url.rfind("?action=1&p_ads=", 0), 0u) << url;
  EXPECT_NE(url.find("&p_foo=1&"), std::string::npos) << url;

  ClientParameters merged = from_data(kqctl("app.ppprovider.GetUrlParamsBase64", text("0"))["result"].asString());
  EXPECT_EQ(merged.element(), 0);
  EXPECT_EQ(merged.product(), 134) << "the own value wins";
  EXPECT_EQ(build_names(merged), (std::vector<std::string>{"a", kCookie})) << "the own elements come last";
  EXPECT_FALSE(merged.has_licensescount()) << "bytes that do not parse add nothing";
  Json::Value bytes = kqctl("app.ppprovider.GetGpb", R"({"$type": "binary", "$value": []})")["result"];
  std::string raw;
  for (const Json::Value& byte : bytes) raw += static_cast<char>(byte.asUInt());
  ClientParameters gpb = from_bytes(raw);
  EXPECT_EQ(gpb.element(), 4294967295);
  EXPECT_EQ(build_names(gpb), (std::vector<std::string>{"a", kCookie}));
  // What each product was asked: the request's data and the element number with no tags.
  std::vector<std::string> asked = a.requests();
  for (const char* request : {"GetJson {\"asked\":1}", "GetOpmJson null", "GetGPB2 [0,[]]", "GetGPB2 [-1,[]]"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), request), asked.end()) << request;
  EXPECT_GT(count("pp_provider::GetPpProviderGpb failed to obtain product params from: PeerB the answer is no "
                  "client-parameters message"),
            0);
  EXPECT_GT(count("pp_provider::OnGetOpmJson,  PeerB answered no object"), 0);

  // Its public requests answer another product with the own parameters alone.
  std::string answer = a.ask("GetJson", "null");
  ASSERT_EQ(answer.rfind("answer ", 0), 0u) << answer;
  EXPECT_EQ(json(answer.substr(7)).getMemberNames(), own_keys());
  answer = a.ask("GetGPB2", R"([3, ["p_pro", "p_bld"]])");
  ASSERT_EQ(answer.rfind("answer ", 0), 0u) << answer;
  std::vector<uint8_t> own_bytes = hex_to_bytes(to_wide(answer.substr(7)));
  ClientParameters own_only = from_bytes(std::string(own_bytes.begin(), own_bytes.end()));
  EXPECT_EQ(own_only.ShortDebugString(), "Product: 134 BuildName: \"kq-default\" Element: 3");
}

TEST_F(PpProviderE2eTest, AProductWithoutHandlersIsLeftOutUntilAnEndpointEvent) {
  Peer d("PeerD");  // takes none of its product-parameters requests
  ASSERT_TRUE(d.ready());
  start_service();
  route_to_service();
  const std::string missing = "pp_provider::OnGetJson,  PeerD does not provide product parameters";
  // Asked, logged and removed. The first contacts' own endpoint events may list it once
  // more; then no call asks it.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(ui("app.ppprovider.GetJson")["result"].size(), 17u);
    return count(missing) > 0 && d.requests().empty();
  }, std::chrono::milliseconds(kPatience)));
  const long logged = count(missing);
  EXPECT_GT(count("pp_provider::RemoveProduct: PeerD"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ui("app.ppprovider.GetJson")["result"].size(), 17u);
  EXPECT_TRUE(d.requests().empty());
  EXPECT_EQ(count(missing), logged);

  // An endpoint event, another connection to the service, lists it again.
  EXPECT_EQ(kqctl("app.utils.IsServiceInitialized", "null")["result"], true);
  ASSERT_TRUE(eventually([&] {
    ui("app.ppprovider.GetJson");
    return !d.requests().empty();
  }, std::chrono::milliseconds(kPatience)));
  EXPECT_GT(count(missing), logged);
}

TEST_F(PpProviderE2eTest, ASilentProductDelaysTheAnswerByTheDeliveryLimitAndStaysListed) {
  Peer c("PeerC");
  ASSERT_TRUE(c.ready());
  c.answer("GetJson", "json {}");
  start_service();
  route_to_service();
  // Listed: the service's list follows the endpoints it has seen.
  ASSERT_TRUE(eventually([&] {
    ui("app.ppprovider.GetJson");
    return !c.requests().empty();
  }, std::chrono::milliseconds(kPatience)));
  c.answer("GetJson", "silent");
  auto pending = std::async(std::launch::async, [] { return ui("app.ppprovider.GetJson"); });
  ASSERT_TRUE(c.asked("GetJson"));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);

  // The cross-product delivery limit, ten seconds of the machine's time: the answer comes
  // without the silent product.
  ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // its wait for the silent product's answer begun
  ASSERT_EQ(run_tool("kqmachine clock advance 11000"), 0);
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(kPatience)), std::future_status::ready);
  Json::Value reply = pending.get();
  EXPECT_TRUE(reply["error"].isNull());
  EXPECT_EQ(reply["result"].getMemberNames(), own_keys());
  EXPECT_EQ(count("pp_provider::OnGetJson failed to obtain product params from: PeerC Request "
                  "'public.PeerC.ppprovider.GetJson' got no answer in time from: PeerC"),
            1);

  // It stays listed: once it answers again, it joins without any endpoint event.
  c.answer("GetJson", R"(json {"p_foo": 2})");
  c.release();
  ASSERT_TRUE(eventually([&] { return ui("app.ppprovider.GetJson")["result"]["p_foo"] == 2; },
                         std::chrono::milliseconds(kPatience)));
  EXPECT_EQ(count("pp_provider::RemoveProduct: PeerC"), 0);
}

TEST_F(PpProviderE2eTest, AStopReleasesTheProviderAndTheNextStartRegistersItOnce) {
  start_service();
  EXPECT_EQ(kqctl("app.ppprovider.GetJson", "null")["result"].getMemberNames(), own_keys());
  std::string output;
  ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  EXPECT_TRUE(kqctl("app.ppprovider.GetJson", "null").isNull()) << "nobody takes it";

  start_service();
  EXPECT_EQ(kqctl("app.ppprovider.GetJson", "null")["result"].getMemberNames(), own_keys());
  EXPECT_EQ(count("StartOPMServer - OPMServer successfully started"), 2) << "once for each start";
  EXPECT_EQ(count("OPMServer::Stop - pp_provider released"), 1);
}

}  // namespace
