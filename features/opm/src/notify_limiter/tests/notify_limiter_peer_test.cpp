// The notify limiter of this process and that of another product's process
// (notify_limiter_peer) over one shared state and one lock file: concurrent reservations
// keep every record, a held lock file makes a reservation wait, and the switch set in
// the other process reaches this one.
#include <set>

#include "event_routing/routing_module.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "notify_limiter_fixture.h"
#include "serialization/data_holders.h"

namespace {

namespace er = tyk::event_routing;
using kq::testing::eventually;
using notify_limiter_test::NotifyLimiterTest;
using notify_limiter_test::reply;

constexpr char kPeerEndpoint[] = "NotifyLimiterPeer";

// The other product: its limiter answers at its endpoint; it holds the lock file on
// command.
class Peer {
 public:
  // user_sid: the account it runs as; this process's (LocalSystem) when empty.
  explicit Peer(const std::wstring& user_sid) {
    process_ = std::make_unique<kq::testing::HostProcess>(
        "notify_limiter_peer", std::vector<std::string>{kPeerEndpoint}, kq::testing::HostProcess::Origin::this_process,
        user_sid);
    ready_ = next_line() == "ready";
  }
  ~Peer() {
    process_->close_stdin();
    process_->wait();
  }
  bool ready() const { return ready_; }
  // The command's answer line.
  std::string command(const std::string& line) {
    process_->write_line(line);
    return next_line();
  }
  // A request to the peer's endpoint over the transport.
  static reply request(const std::string& name, const Json::Value& params) {
    er::mutable_data_holder output, error;
    bool taken = er::rpc::detail::rpc_module()->GetDefaultEndpoint()->SendRequest(
        {L"NotifyLimiterPeer", 0, {}}, 0, name, tyk::serialization::make_json_data_holder(params), output, error, {});
    EXPECT_TRUE(taken) << name;
    reply answer;
    Json::Value buffer;
    if (const Json::Value* json = er::data_as_json(output, buffer, {})) answer.result = *json;
    if (const Json::Value* json = er::data_as_json(error, buffer, {})) answer.error = *json;
    return answer;
  }

 private:
  std::string next_line() {
    std::string line;
    return process_->read_line(&line, tasklib_test::kPatience) ? line : std::string();
  }
  std::unique_ptr<kq::testing::HostProcess> process_;
  bool ready_ = false;
};

class TwoProcesses : public NotifyLimiterTest {
 protected:
  void SetUp() override {
    NotifyLimiterTest::SetUp();
    start_service();
    peer_ = std::make_unique<Peer>(peer_user());
    ASSERT_TRUE(peer_->ready());
  }
  virtual std::wstring peer_user() const { return {}; }
  void TearDown() override {
    peer_.reset();
    // The next test has a machine of its own: the connections to this one's go.
    er::rpc::detail::rpc_module()->CloseEndpoints();
    NotifyLimiterTest::TearDown();
  }
  std::unique_ptr<Peer> peer_;
};

TEST_F(TwoProcesses, ConcurrentReservationsOfBothKeepEveryRecord) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      expected.insert("here-" + std::to_string(t) + "-" + std::to_string(i));
      expected.insert("there-" + std::to_string(t) + "-" + std::to_string(i));
    }
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        if (request("notify_limiter.reserve", id("here-" + std::to_string(t) + "-" + std::to_string(i))).result !=
            is_reserve(true))
          ++refused;
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        if (Peer::request("notify_limiter.reserve", id("there-" + std::to_string(t) + "-" + std::to_string(i))).result !=
            is_reserve(true))
          ++refused;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  Json::Value state = stored_state();
  std::set<std::string> stored;
  for (const Json::Value& entry : state["elements"]) stored.insert(entry["id"].asString());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(state["elements"].size(), expected.size()) << "one entry per id";
}

TEST_F(TwoProcesses, AReservationWaitsWhileTheOtherProcessHoldsTheLockFile) {
  ASSERT_EQ(peer_->command("hold"), "held");
  auto waiting = request_in_background("notify_limiter.reserve", id("waiting"));
  // Requests that take the lock only after checking their parameters answer at once.
  auto invalid = request_in_background("notify_limiter.reserve_with_confirm_end", id("waiting"));
  ASSERT_TRUE(came(invalid));
  EXPECT_EQ(invalid.get().error, error_of(ERROR_INVALID_DATA, "Reserve_with_confirm_end - invalid data"));
  EXPECT_EQ(request("notify_limiter.is_enable", Json::Value()).result["enable"], true);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(stored_bytes(), "(none)");

  ASSERT_EQ(peer_->command("release"), "released");
  ASSERT_TRUE(came(waiting));
  EXPECT_EQ(waiting.get().result, is_reserve(true));
  EXPECT_EQ(stored_state()["elements"][0]["id"], "waiting");
}

TEST_F(TwoProcesses, TheSwitchSetInTheOtherProcessHoldsHere) {
  EXPECT_TRUE(request("notify_limiter.reserve", id("x")).error.isNull());
  reply answer = Peer::request("notify_limiter.enable", kq::testing::json(R"({"enable": false})"));
  EXPECT_TRUE(answer.error.isNull()) << answer.error;
  ASSERT_TRUE(eventually([&] { return request("notify_limiter.is_enable", Json::Value()).result["enable"] == false; }));
  EXPECT_TRUE(has_logged("0 nl_svc: The NL feature is DISABLED."));
  EXPECT_EQ(request("notify_limiter.reserve", id("y")).result, is_reserve(false));
  EXPECT_TRUE(has_logged("5 nl_svc: The NL feature is disabled."));
  EXPECT_EQ(Peer::request("notify_limiter.is_enable", Json::Value()).result["enable"], false);
  // The other process kept this one's record when it wrote the switch.
  EXPECT_EQ(stored_state()["elements"][0]["id"], "x");
  EXPECT_EQ(stored_state()["enable"], false);
}

// A key that its rules close to writers: LocalSystem passes over them (backup semantics),
// a service account does not.
class TwoProcessesOnADeniedKey : public TwoProcesses {
 protected:
  Json::Value registry_overrides() const override {
    return kq::testing::json(
        R"({"HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\NotifyLimit": {"@sd": "read=everyone;write=none"}})");
  }
  std::wstring peer_user() const override { return L"S-1-5-19"; }
};

TEST_F(TwoProcessesOnADeniedKey, AWriteThatFailsAnswersItsCodeAndReleasesTheLockFile) {
  const char* requests[][2] = {
      {"notify_limiter.reserve", R"({"id": "x"})"},
      {"notify_limiter.enable", R"({"enable": false})"},
      {"notify_limiter.set_time_limit", R"({"id": "x", "time_limit": 5})"},
      {"notify_limiter.reserve_with_confirm_end", R"({"id": "x", "confirm_result": true})"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r[0]);
    reply answer = Peer::request(r[0], kq::testing::json(r[1]));
    EXPECT_TRUE(answer.result.isNull());
    // As text: the transport hands numbers back signed.
    EXPECT_EQ(tyk::json::to_compact_string(answer.error),
              tyk::json::to_compact_string(error_of(ERROR_ACCESS_DENIED, "Failed to write value to registry.")));
  }
  EXPECT_EQ(stored_bytes(), "(none)");
  // The lock file is free: this process (LocalSystem) reserves and writes.
  auto next = request_in_background("notify_limiter.reserve", id("x"));
  ASSERT_TRUE(came(next));
  EXPECT_EQ(next.get().result, is_reserve(true));
}

}  // namespace
