// The real KilnquestSvc's endpoint under peers that try to exhaust it or to pass for
// somebody else: stalled and oversized frames, JSON beyond the parser's bounds, a flood
// of requests from several processes, and an installer notification from a process that
// claims rights in its environment. The service's memory is read from /proc.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/services.h"
#include "kq/testing/environment.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/net/loopback_internet.h"
#include "kq/testing/machine_test.h"
#include "service_log.h"
#include "tests/raw_peer.h"
#include "transport.h"
#include "ui_client.h"

namespace {

using namespace rpc_testing;
using kq::testing::eventually;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr std::chrono::milliseconds kPatience(60000);  // never reached in a passing test

class ServiceRpcE2eTest : public kq::testing::MachineTest {
 protected:
  void TearDown() override {
    run_tool("kqmachine service stop KilnquestSvc");
    kq::testing::end_running_services();
    MachineTest::TearDown();
  }

  // Started means the service says so (its run is over). `settled`: the machine is on the
  // loopback internet and the network engine's first connectivity check is over (its
  // transfer libraries loaded) before anything is measured.
  void start_running(bool settled = false) {
    if (settled) {
      ASSERT_TRUE(internet_.put_machine_online());
    }
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
    for (const auto& s : kq::machine::list_services())
      if (s.name == L"KilnquestSvc") pid_ = s.pid;
    ASSERT_NE(pid_, 0u);
    ASSERT_TRUE(kq_service_testing::service_initialized(static_cast<int>(kPatience.count())));
    if (settled) {
      ASSERT_TRUE(kq_service_testing::engine_on_internet(static_cast<int>(kPatience.count())));
    }
  }

  std::string endpoint() const { return root() + "/run/rpc/KilnquestSvcEndpoint"; }
  std::string greeting() const { return encoded(hello(std::filesystem::weakly_canonical(root()).string())); }

  // A connection the service has let in.
  std::unique_ptr<RawPeer> let_in() const {
    auto raw = std::make_unique<RawPeer>(endpoint());
    raw->send(greeting());
    std::optional<rpcx::frame> answer = raw->read_frame();
    EXPECT_TRUE(answer && answer->kind == rpcx::kind::hello);
    return raw;
  }

  // A field of /proc/<service>/status, in kB.
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

  bool service_logged(const std::string& text) const {
    return eventually(
        [&] {
          for (const auto& l : kq_service_testing::log_lines(host(kLog)))
            if (l.text.find(text) != std::string::npos) return true;
          return false;
        },
        kPatience);
  }

  bool answers() {
    std::string output;
    return run_tool("kqctl call app.utils.IsServiceInitialized", &output) == 0 &&
           output.find("\"result\":true") != std::string::npos;
  }

  uint32_t pid_ = 0;
  kq::testing::net::LoopbackInternet internet_;
};

rpcx::frame json_request(const std::string& name, uint32_t id, const std::string& json) {
  rpcx::frame f = request(name, id, "KilnquestSvcEndpoint");
  f.holders[0] = {true, "json", json};
  return f;
}

TEST_F(ServiceRpcE2eTest, StalledAndOversizedFramesCostTheServiceNoMemory) {
  start_running(true);
  // Eight peers announce a frame far beyond the cap: closed at once. Eight announce a
  // frame and send nothing of it: held until the deadline, then closed. A transport that
  // made room for the announced frame at once would hold the cap (1 MiB) for each.
  constexpr int kPeers = 8;
  constexpr long kCapsKb = kPeers * long{rpcx::max_frame} / 1024;
  // One burst: how much the service's anonymous resident memory (its heap and stacks, not
  // the file pages of its libraries) grew while it lasted, in kB.
  auto burst = [&](uint32_t announced) {
    const long before = status_kb("RssAnon");
    EXPECT_GT(before, 0);
    std::vector<std::unique_ptr<RawPeer>> oversized, stalled;
    for (int i = 0; i < kPeers; ++i) {
      oversized.push_back(let_in());
      oversized.back()->send(length_bytes(16u << 20));
      stalled.push_back(let_in());
      stalled.back()->send(length_bytes(announced));
    }
    for (auto& raw : oversized) EXPECT_TRUE(raw->wait_closed());
    long most = before;
    // Closed at the deadline, 10 s after they began; twice as long again for a loaded
    // machine, and not the whole patience when the deadline is never kept.
    EXPECT_TRUE(eventually(
        [&] {
          most = std::max(most, status_kb("RssAnon"));
          for (auto& raw : stalled)
            if (!raw->closed() && !raw->wait_closed(nullptr, 0)) return false;
          return true;
        },
        3 * rpcx::frame_deadline));
    return most - before;
  };
  // The first bursts cost what any first connections do (the transport's threads wake,
  // with their stacks and malloc arenas): the same burst again, announcing frames that
  // fit a first buffer, until it costs little. (Warmed up at the cap, the memory a faulty
  // transport took would stay with the allocator and be taken again unseen.)
  std::string warm_up;
  long grew = 0;
  for (int round = 0; round < 5 && (round == 0 || grew >= kCapsKb / 8); ++round) {
    grew = burst(1024);
    warm_up += " " + std::to_string(grew);
  }
  const long grown = burst(rpcx::max_frame);
  RecordProperty("warm_up_kb", warm_up);
  RecordProperty("grown_kb", std::to_string(grown));
  EXPECT_LT(grown, kCapsKb / 2) << "kB; the warm-up bursts grew (kB)" << warm_up;
  EXPECT_TRUE(answers());
}

TEST_F(ServiceRpcE2eTest, JsonBeyondTheParsersBoundsGetsAnErrorReplyAndTheServiceGoesOn) {
  start_running();
  // An array of numbers that fills a frame, and one nested far deeper than any message.
  std::string huge = "[0";
  const size_t room = rpcx::max_frame - 200;
  while (huge.size() + 2 < room) huge += ",0";
  huge += "]";
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  struct Case {
    const char* what;
    std::string json;
    const char* why;
  } cases[] = {{"huge", huge, "JSON text longer than"}, {"deep", deep, "JSON text nested deeper than"}};
  auto raw = let_in();
  uint32_t id = 0;
  for (const Case& c : cases) {
    raw->send(encoded(json_request("app.Settings.GetProperty", ++id, c.json)));
    std::optional<rpcx::frame> reply = raw->read_frame(static_cast<int>(kPatience.count()));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->id, id) << c.what;
    // An error reply: a failure, or a reply that carries an error.
    bool error_reply = reply->status == rpcx::status::failed ||
                       (reply->status == rpcx::status::processed && reply->holders.size() > 1 && reply->holders[1].present);
    EXPECT_TRUE(error_reply) << c.what;
    std::string text = reply->name + (reply->holders.size() > 1 ? reply->holders[1].bytes : std::string());
    EXPECT_NE(text.find(c.why), std::string::npos) << c.what << ": " << text;
  }
  EXPECT_LT(status_kb("VmHWM"), 100 * 1024);
  EXPECT_TRUE(answers());
}

TEST_F(ServiceRpcE2eTest, AFloodOfRequestsFromManyConnectionsIsAnsweredOrTurnedAwayBusyNoneLost) {
  start_running();
  // 5 processes x 10 connections x 40 requests, all at once.
  std::vector<std::unique_ptr<kq::testing::HostProcess>> floods;
  for (int i = 0; i < 5; ++i)
    floods.push_back(std::make_unique<kq::testing::HostProcess>(
        "rpc_plain_peer", std::vector<std::string>{endpoint(), "flood", "10", "40", "app.utils.IsServiceInitialized"},
        kq::testing::HostProcess::Origin::outside_the_machine));
  long answered = 0, busy = 0;
  for (auto& flood : floods) {
    std::string line;
    ASSERT_TRUE(flood->read_line(&line, static_cast<int>(kPatience.count())));
    long a = 0, b = 0, other = -1, lost = -1;
    std::istringstream in(line);
    std::string word;
    in >> word >> a >> word >> b >> word >> other >> word >> lost;
    EXPECT_EQ(other, 0) << line;
    EXPECT_EQ(lost, 0) << line;
    answered += a;
    busy += b;
  }
  EXPECT_EQ(answered + busy, 2000);
  EXPECT_GT(answered, 0);
  for (const auto& s : kq::machine::list_services())
    if (s.name == L"KilnquestSvc") {
      EXPECT_EQ(s.pid, pid_) << "the service stays up";
    }
  EXPECT_TRUE(answers());
}

// The setup action the service keeps from the installer's notifications.
std::string setup_action() {
  wchar_t value[64] = {};
  GetPrivateProfileStringW(L"Common", L"SetupAction", L"(none)", value, 64,
                           L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\\setup.ini");
  return std::string(value, value + wcslen(value));
}

TEST_F(ServiceRpcE2eTest, AnInstallerNotificationCountsOnlyFromAnElevatedProcessNotFromAClaim) {
  start_running();
  const std::string before = setup_action();
  ASSERT_NE(before, "repair");
  const std::string notification = R"({"product_name": "zentu-kq", "state": "starting", "operation": "repair"})";
  {
    // A process the machine did not start, claiming LocalSystem and elevation.
    kq::testing::ScopedEnvironment claims({{"KQ_SESSION", "0"}, {"KQ_ELEVATED", "1"}, {"KQ_USER_SID", "S-1-5-18"}});
    kq::testing::HostProcess claimer("rpc_plain_peer", {endpoint(), "raise", "prenna.global.notification", notification},
                                     kq::testing::HostProcess::Origin::outside_the_machine);
    std::string line;
    ASSERT_TRUE(claimer.read_line(&line, static_cast<int>(kPatience.count())));
    EXPECT_EQ(line, "raised");
  }
  EXPECT_TRUE(service_logged("Ignoring prenna.global.notification from a caller without administrator rights"));
  EXPECT_EQ(setup_action(), before);
  // The machine's console, LocalSystem, is heard.
  std::string output;
  ASSERT_EQ(run_tool("kqctl raise prenna.global.notification '" + notification + "'", &output), 0) << output;
  EXPECT_TRUE(eventually([] { return setup_action() == "repair"; }, kPatience));
}

}  // namespace
