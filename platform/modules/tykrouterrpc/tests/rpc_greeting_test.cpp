// Peers that go at each step of the greeting while another process calls them, round
// after round: every call ends and the caller goes on. The caller is a process of its
// own, so that a transport that hangs there fails the test instead of holding up this one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kq/testing/host_process.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_testing;

// A call waits up to 120 s for its reply: twice that, and a caller that has not
// answered hangs.
constexpr int kCallBoundMs = 240000;

TEST_F(RpcTest, PeersThatGoAtEachStepOfTheGreetingNeverHoldUpTheCaller) {
  const std::string path = socket("KqGoing");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kq::testing::HostProcess caller("rpc_peer", {"--calls", "KqGoing"});
  struct Step {
    const char* at;
    size_t bytes;  // of the call's data: the first write outlasts what the socket takes at once
  } steps[] = {{"before-hello", 1}, {"after-hello", 1}, {"in-first-write", 512 * 1024}};
  for (int round = 0; round < 10; ++round) {
    for (const Step& step : steps) {
      for (const char* how : {"close", "exit"}) {
        SCOPED_TRACE(std::string(step.at) + " " + how + ", round " + std::to_string(round));
        kq::testing::HostProcess peer("rpc_plain_peer", {path, "go", step.at, how});
        std::string line;
        ASSERT_TRUE(peer.read_line(&line, 20000));
        ASSERT_EQ(line, "listening");
        caller.write_line(std::to_string(step.bytes));
        ASSERT_TRUE(caller.read_line(&line, kCallBoundMs)) << "the call never ended (the caller hangs or died)";
        EXPECT_EQ(line, "not processed");
        peer.close_stdin();
        EXPECT_EQ(peer.wait(), 0) << "the peer went at its step";
      }
    }
  }
  caller.close_stdin();
  EXPECT_EQ(caller.wait(), 0);
}

}  // namespace
