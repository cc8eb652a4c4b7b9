// The cross-product module between this test program (the product "ZentuKilnquest")
// and another product's process (xproduct_peer): registration in the registry, the
// public endpoint, discovery, "public.*" forwarding in both directions (once, and never
// back), messages to one product, a delivery that hangs, and a product that goes away.
// The module is process-wide, as in the service: each test gives its peer an id of its
// own.
#include <gtest/gtest.h>
#include <windows.h>

#include <kq_clock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"
#include "serialization/data_holders.h"
#include "utils/registry.h"

namespace {

namespace er = tyk::event_routing;
namespace ser = tyk::serialization;
using tyk::cross_product::ICrossProduct;
using kq::testing::eventually;
using namespace std::chrono_literals;

constexpr wchar_t kSelf[] = L"ZentuKilnquest";
constexpr wchar_t kProductsKey[] = L"SOFTWARE\\Zentu Software\\Products";
constexpr DWORD kPatience = 20000;  // ms: a bound a passing test never reaches

std::string text_of(const er::data_holder& data) {
  auto* text = ser::data_of<ser::string_data_t>(data.get());
  return text ? *text->Value() : "-";
}

er::mutable_data_holder text(const std::string& value) { return ser::make_string_data_holder(std::string(value)); }

// Another product: the peer program, its lines read as they come.
class Peer {
 public:
  explicit Peer(const std::string& id) : id_(id), process_("xproduct_peer", {id}) {
    std::string line;
    ready_ = process_.read_line(&line, kPatience) && line == "ready";
  }
  ~Peer() {
    process_.close_stdin();
    process_.wait();
  }
  bool ready() const { return ready_; }
  const std::string& id() const { return id_; }
  std::wstring wide_id() const { return std::wstring(id_.begin(), id_.end()); }
  void command(const std::string& line) { process_.write_line(line); }
  // The lines up to and including `last` (empty when it never came).
  std::vector<std::string> lines_until(const std::string& last) {
    std::vector<std::string> lines;
    std::string line;
    while (process_.read_line(&line, kPatience)) {
      lines.push_back(line);
      if (line == last) return lines;
    }
    return {};
  }
  bool sees(const std::string& line) { return !lines_until(line).empty(); }
  std::string next_line() {
    std::string line;
    return process_.read_line(&line, kPatience) ? line : std::string();
  }
  // Ends the peer: its standard input closes, its module goes with its at-exit actions.
  int quit() {
    process_.close_stdin();
    return process_.wait();
  }

 private:
  std::string id_;
  kq::testing::HostProcess process_;
  bool ready_ = false;
};

class CrossProductTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun",
                  "tykthreadstats"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    module = tyk::cross_product::detail::cross_product_module();
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    handles_.clear();
    module->UninitPublicRpc();
    // The next test has a machine of its own: this one's endpoints go with it.
    er::rpc::detail::rpc_module()->CloseEndpoints();
    MachineTest::TearDown();
  }

  void init() {
    module->InitPublicRpc(kSelf, [](unsigned long) { return true; });
  }
  bool knows(const Peer& peer) {
    std::set<std::wstring> products;
    module->GetProducts(products);
    return products.count(peer.wide_id()) != 0;
  }
  // "<name> <text> <receiver endpoint>" of every "public.*" event raised in this process.
  void record_public_events(std::vector<std::string>& seen, std::mutex& lock) {
    er::registration_handle handle;
    er::GetEventRouting()->Subscribe(
        handle, nullptr, "public.*", {},
        [&seen, &lock](const std::string& name, const er::data_holder& data, const er::routing_parameters& parameters) {
          auto receiver = parameters.find(er::rpc::receiver_endpoint_parameter);
          std::lock_guard<std::mutex> hold(lock);
          seen.push_back(name + " " + text_of(data) + " " +
                         (receiver == parameters.end() ? std::string("-") : receiver->second.text));
        },
        "test");
    handles_.push_back(handle);
  }
  static bool registered(const std::wstring& id, REGSAM view = KEY_WOW64_32KEY) {
    return tyk::registry::exists(HKEY_LOCAL_MACHINE, kProductsKey, id.c_str(), view);
  }

  ICrossProduct* module = nullptr;

 private:
  std::vector<er::registration_handle> handles_;
};

TEST_F(CrossProductTest, ARegisteredProductReceivesALocalPublicEventOnce) {
  Peer other("Other1");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(registered(L"Other1"));

  // Started twice, as a service whose RPC plug-in is made again: still one forwarding.
  init();
  init();
  std::vector<BYTE> data;
  DWORD type = 0;
  ASSERT_TRUE(tyk::registry::query_value(HKEY_LOCAL_MACHINE, kProductsKey, kSelf, data, &type, KEY_WOW64_32KEY));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data, std::vector<BYTE>(sizeof(WCHAR), 0));  // the empty string: its terminator
  EXPECT_FALSE(registered(kSelf, KEY_WOW64_64KEY));
  EXPECT_EQ(module->GetPublicEndpointName(), L"ZentuKilnquest-public-endpoint");
  EXPECT_EQ(module->GetPublicEndpointDescr().name, L"ZentuKilnquest-public-endpoint");
  EXPECT_EQ(module->GetPublicEndpointDescr().kind, 0);
  ASSERT_TRUE(eventually([&] { return knows(other); }));

  er::RaiseEvent("public.test", text("hello"), {});
  ASSERT_TRUE(other.sees("event public.test hello"));
  // A second copy would have left with the first; the marker comes after both.
  er::RaiseEvent("public.marker", text("m"), {});
  std::vector<std::string> later = other.lines_until("event public.marker m");
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(std::count(later.begin(), later.end(), "event public.test hello"), 0);
  // Only "public.*" leaves the process.
  er::RaiseEvent("private.test", text("x"), {});
  er::RaiseEvent("public.marker", text("n"), {});
  later = other.lines_until("event public.marker n");
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.size(), 1u) << later.front();
}

TEST_F(CrossProductTest, AProductThatStartsLaterIsFoundAndWhatItSendsIsNotSentBack) {
  std::mutex lock;
  std::vector<std::string> seen;
  record_public_events(seen, lock);
  init();
  Peer other("Other2");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(eventually([&] { return knows(other); }));
  ASSERT_TRUE(eventually([&] {
    other.command("products");
    return other.next_line() == "products ZentuKilnquest";
  }));

  other.command("raise public.back x");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(lock);
    return std::count(seen.begin(), seen.end(), "public.back x ZentuKilnquest-public-endpoint") == 1;
  }));
  Sleep(300);  // room for a wrong echo to leave before the marker
  er::RaiseEvent("public.marker", text("m"), {});
  std::vector<std::string> lines = other.lines_until("event public.marker m");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_NE(line, "event public.back x");

  // What came in through a public endpoint stays; a receiver of another name does not stop it.
  struct Case {
    const char* receiver;
    bool forwarded;
  } cases[] = {{"Other-public-endpoint", false}, {"Other", true}, {"-public-endpoint", false}, {"public-endpoint", true}};
  for (const Case& c : cases) {
    module->SendEventToAll("public.case", text(c.receiver), {{er::rpc::receiver_endpoint_parameter, {0, c.receiver}}});
  }
  er::RaiseEvent("public.marker", text("n"), {});
  lines = other.lines_until("event public.marker n");
  ASSERT_FALSE(lines.empty());
  for (const Case& c : cases)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("event public.case ") + c.receiver),
              c.forwarded ? 1 : 0)
        << c.receiver;
}

TEST_F(CrossProductTest, RequestsAndSnowballsToOneProductAndToAll) {
  Peer other("Other3");
  ASSERT_TRUE(other.ready());
  init();
  ASSERT_TRUE(eventually([&] { return knows(other); }));

  er::mutable_data_holder output, error;
  ASSERT_TRUE(module->SendRequestToProduct(other.wide_id(), "public.echo", text("q"), output, error, {}));
  EXPECT_EQ(text_of(output).rfind("answer:", 0), 0u) << text_of(output);
  EXPECT_TRUE(other.sees("request public.echo"));
  output.reset();
  ASSERT_TRUE(module->SendRequestToAll("public.echo", text("q"), output, error, {}));
  EXPECT_EQ(text_of(output).rfind("answer:", 0), 0u);
  // A local request of that name takes the same road.
  Json::Value result, failure;
  EXPECT_TRUE(er::SendJsonRequest("public.echo", Json::Value("q"), result, failure, {}));

  er::mutable_data_holder first = text("start"), second;
  module->SendSnowballToProduct(other.wide_id(), "public.snow", text("s"), first, second, {});
  EXPECT_EQ(text_of(first), "start+Other3");

  // Nobody by that id: "not processed", or false when the caller asks for no exception.
  output.reset();
  try {
    module->SendRequestToProduct(L"Nobody", "public.echo", text("q"), output, error, {{"k", {5, "v"}}});
    ADD_FAILURE() << "no exception";
  } catch (const er::request_was_not_processed& e) {
    EXPECT_EQ(e.name(), "public.echo");
    EXPECT_NE(std::string(e.what()).find("public.echo"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(module->SendRequestToProduct(L"Nobody", "public.echo", text("q"), output, error,
                                            {{er::suppress_not_processed_parameter, {1, ""}}}));
  EXPECT_EQ(output, nullptr);
}

TEST_F(CrossProductTest, AHangingDeliveryFailsAfterItsTimeOutAndStopsOnlyItsKind) {
  Peer other("Other4");
  ASSERT_TRUE(other.ready());
  init();
  ASSERT_TRUE(eventually([&] { return knows(other); }));
  const er::routing_parameters quiet{{er::suppress_not_processed_parameter, {1, ""}}};
  auto request = [&](const std::string& name) {
    return std::async(std::launch::async, [this, &other, quiet, name] {
      er::mutable_data_holder output, error;
      return module->SendRequestToProduct(other.wide_id(), name, text("q"), output, error, quiet);
    });
  };

  std::future<bool> hanging = request("public.hang");
  ASSERT_TRUE(other.sees("request public.hang"));
  std::future<bool> queued = request("public.echo");
  // Events go by their own sender while the request hangs.
  module->SendEventToProduct(other.wide_id(), "public.ping", text("1"), {});
  ASSERT_TRUE(other.sees("event public.ping 1"));
  EXPECT_EQ(hanging.wait_for(200ms), std::future_status::timeout);

  // Ten seconds of the machine's time pass: the caller and the one behind it give up.
  ASSERT_TRUE(kq::testing::settled());  // both asleep in their waits for an answer
  kq_clock_advance(11000);
  ASSERT_EQ(hanging.wait_for(std::chrono::milliseconds(kPatience)), std::future_status::ready);
  EXPECT_FALSE(hanging.get());
  ASSERT_EQ(queued.wait_for(std::chrono::milliseconds(kPatience)), std::future_status::ready);
  EXPECT_FALSE(queued.get());
  // While the late delivery runs, requests are refused at once; events still go.
  er::mutable_data_holder output, error;
  EXPECT_FALSE(module->SendRequestToProduct(other.wide_id(), "public.echo", text("q"), output, error, quiet));
  module->SendEventToProduct(other.wide_id(), "public.ping", text("2"), {});
  ASSERT_TRUE(other.sees("event public.ping 2"));

  // Once it ends, requests go again.
  other.command("release");
  EXPECT_TRUE(eventually([&] {
    return module->SendRequestToProduct(other.wide_id(), "public.echo", text("q"), output, error, quiet);
  }));
}

TEST_F(CrossProductTest, DiscoveryTakesReachableRegisteredProductsAndExtraOnes) {
  Peer listed("Other6");
  Peer unlisted("Other7");
  ASSERT_TRUE(listed.ready() && unlisted.ready());
  // Other6 in both views, a product nobody serves, a value without a name; Other7 not at all.
  const wchar_t empty[] = L"";
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductsKey, L"Other6", empty, sizeof(WCHAR), REG_SZ,
                                       KEY_WOW64_64KEY));
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductsKey, L"Ghost", empty, sizeof(WCHAR), REG_SZ,
                                       KEY_WOW64_32KEY));
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductsKey, L"", empty, sizeof(WCHAR), REG_SZ,
                                       KEY_WOW64_32KEY));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductsKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"Other7"), ERROR_SUCCESS);
  RegCloseKey(key);

  init();
  ASSERT_TRUE(eventually([&] { return knows(listed); }));
  std::set<std::wstring> products;
  module->GetProducts(products);
  EXPECT_EQ(products, std::set<std::wstring>{L"Other6"});

  // Named twice, kept once; reached under its ordinary endpoint name.
  module->AddExtraProduct(L"Other7");
  module->AddExtraProduct(L"Other7");
  module->GetProducts(products);
  EXPECT_EQ(products, (std::set<std::wstring>{L"Other6", L"Other7"}));
  er::RaiseEvent("public.both", text("1"), {});
  EXPECT_TRUE(listed.sees("event public.both 1"));
  std::vector<std::string> lines = unlisted.lines_until("event public.both 1");
  EXPECT_EQ(lines, std::vector<std::string>{"event public.both 1"});
}

TEST_F(CrossProductTest, AProductThatEndsLosesItsSenderAndItsRegistration) {
  auto other = std::make_unique<Peer>("Other5");
  ASSERT_TRUE(other->ready());
  init();
  ASSERT_TRUE(eventually([&] { return knows(*other); }));
  er::RaiseEvent("public.hi", text("1"), {});
  ASSERT_TRUE(other->sees("event public.hi 1"));

  EXPECT_EQ(other->quit(), 0);
  EXPECT_FALSE(registered(L"Other5"));
  EXPECT_TRUE(eventually([&] { return !knows(*other); }));
  er::mutable_data_holder output, error;
  EXPECT_FALSE(module->SendRequestToProduct(L"Other5", "public.echo", text("q"), output, error,
                                            {{er::suppress_not_processed_parameter, {1, ""}}}));
  // Our own registration stays while the module lives, whatever the endpoint does.
  module->UninitPublicRpc();
  EXPECT_TRUE(registered(kSelf));
}

}  // namespace
