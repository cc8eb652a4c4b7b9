// What a peer cannot do to an endpoint's process: pass for somebody the machine does not
// vouch for, hold connections or memory without end, stall it with frames it never
// finishes or with more requests than it takes, stall its I/O through the machine's
// database; and what a caller that gave up cannot do: have its call delivered late.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "../transport.h"
#include "kq/machine/machine.h"
#include "kq/testing/environment.h"
#include "kq/testing/hold.h"
#include "kq/testing/host_process.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_testing;
using namespace std::chrono_literals;
using kq::testing::eventually;
using kq::testing::ScopedEnvironment;

constexpr char kUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

class RpcLimitsTest : public RpcTest {
 protected:
  std::string greeting() const { return encoded(hello(canonical_root())); }
  // A raw connection that has been let in (the endpoint's hello read).
  std::unique_ptr<RawPeer> let_in(const std::string& address) {
    auto raw = std::make_unique<RawPeer>(socket(address));
    raw->send(greeting());
    std::optional<rpcx::frame> answer = raw->read_frame();
    EXPECT_TRUE(answer && answer->kind == rpcx::kind::hello);
    return raw;
  }
  // Answers "app.t.who" with who called, as the receiver states it.
  void answer_who() {
    on_request("app.t.who", [this](const std::string&, const data_holder&, mutable_data_holder& out,
                                   mutable_data_holder&, const routing_parameters& p) {
      out = text("session=" + std::to_string(p.at(caller_session_parameter).number) +
                 " user=" + p.at(caller_user_parameter).text +
                 " elevated=" + std::to_string(p.at(caller_elevated_parameter).number));
      return true;
    });
  }
};

TEST_F(RpcLimitsTest, AProcessNobodyOfTheMachineStartedIsTheConsoleUserWhateverItsEnvironmentSays) {
  auto service = endpoint(L"KqTestSvc");
  answer_who();
  std::string line;
  {
    // What a process says of itself in its Linux environment counts for nothing.
    ScopedEnvironment claims({{"KQ_SESSION", "0"}, {"KQ_ELEVATED", "1"}, {"KQ_USER_SID", "S-1-5-18"}});
    kq::testing::HostProcess caller("rpc_peer", {"--call", "KqTestSvc", "app.t.who"},
                                    kq::testing::HostProcess::Origin::outside_the_machine);
    ASSERT_TRUE(caller.read_line(&line, 20000));
  }
  EXPECT_EQ(line, std::string("session=1 user=") + kUserSid + " elevated=0");
  // This test program is a console of the machine: LocalSystem.
  mutable_data_holder out, err;
  ASSERT_TRUE(rpc_->GetDefaultEndpoint()->SendRequest(kService, 0, "app.t.who", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "session=0 user=S-1-5-18 elevated=1");
}

TEST_F(RpcLimitsTest, APeerOfAnotherLinuxUserIsClosedBeforeTheHello) {
  if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user takes root";
  auto service = endpoint(L"KqTestSvc");
  answer_who();
  // The way through the file system is opened, so that only the kernel's credentials
  // for the socket can stop the peer.
  for (const std::string& path : {root(), root() + "/run", root() + "/run/rpc"}) ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
  // Above the machine the folders are the temp folder's, which may be closed to others.
  for (std::filesystem::path up = std::filesystem::path(root()).parent_path(); !up.empty();
       up = up == up.root_path() ? std::filesystem::path() : up.parent_path()) {
    struct stat folder {};
    if (::stat(up.c_str(), &folder) == 0 && !(folder.st_mode & S_IXOTH))
      GTEST_SKIP() << "the folder " << up << " above the machine is closed to other users: no peer of another user "
                   << "reaches the socket through it";
  }
  ASSERT_EQ(::chmod(socket("KqTestSvc").c_str(), 0666), 0);
  const std::string bytes = greeting() + encoded(request("app.t.who", 1));
  const std::string path = socket("KqTestSvc");
  pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe in a forked child of a threaded process.
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
      _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // it may be closed already
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) _exit(13);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 14);  // closed, nothing answered
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logged("runs as uid 65534, not as the machine's owner"));
}

TEST_F(RpcLimitsTest, AHelloAndABegunFrameMustCompleteInTimeButAnIdleConnectionStays) {
  auto service = endpoint(L"KqTestSvc");
  on_request("app.t.*", [this](const std::string& name, const data_holder&, mutable_data_holder& out,
                               mutable_data_holder&, const routing_parameters&) {
    out = text(name);
    return true;
  });
  const std::string valid = encoded(request("app.t.cut", 1));
  const std::string no_hello = "no hello within 10 s", unfinished = "a frame was not completed within 10 s";
  struct Case {
    const char* what;
    std::string bytes;
    const std::string& why;
  } stalled[] = {
      {"nothing at all", "", no_hello},
      {"half a hello", greeting().substr(0, greeting().size() / 2), no_hello},
      {"two bytes of a length", greeting() + length_bytes(5).substr(0, 2), unfinished},
      {"the length of a frame at the cap, and nothing of it", greeting() + length_bytes(rpcx::max_frame), unfinished},
      {"all of a frame but its last byte", greeting() + valid.substr(0, valid.size() - 1), unfinished},
  };
  std::vector<std::unique_ptr<RawPeer>> raws;
  for (const Case& c : stalled) {
    raws.push_back(std::make_unique<RawPeer>(socket("KqTestSvc")));
    raws.back()->send(c.bytes);
  }
  auto idle = let_in("KqTestSvc");
  idle->send(valid);
  ASSERT_TRUE(idle->read_frame());
  // Each is closed at its deadline, 10 s after it began. The waits share one bound, twice
  // as long again for a loaded machine, so that a deadline never kept fails the test once.
  const auto bound = std::chrono::steady_clock::now() + 3 * rpcx::frame_deadline;
  for (size_t i = 0; i < raws.size(); ++i) {
    size_t received = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
    EXPECT_TRUE(raws[i]->wait_closed(&received, static_cast<int>(std::max<int64_t>(left.count(), 0))))
        << stalled[i].what;
  }
  for (const Case& c : stalled) EXPECT_TRUE(logged(c.why)) << c.what;
  // The connection that sat idle between frames all that time is still there.
  EXPECT_FALSE(idle->wait_closed(nullptr, 0));
  idle->send(encoded(request("app.t.again", 2)));
  std::optional<rpcx::frame> reply = idle->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 2u);
}

TEST_F(RpcLimitsTest, APeerProcessHoldsAtMostItsShareOfConnections) {
  auto service = endpoint(L"KqTestSvc");
  std::vector<std::unique_ptr<RawPeer>> held;
  for (size_t i = 0; i < rpcx::max_connections_per_peer; ++i) held.push_back(let_in("KqTestSvc"));
  ASSERT_FALSE(HasFailure());
  RawPeer over(socket("KqTestSvc"));
  over.send(greeting());
  size_t received = 1;
  EXPECT_TRUE(over.wait_closed(&received));
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(logged("holds " + std::to_string(rpcx::max_connections_per_peer) + " connections (the limit)"));
  // One goes: there is room again.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    RawPeer again(socket("KqTestSvc"));
    again.send(greeting());
    std::optional<rpcx::frame> answer = again.read_frame(2000);
    return answer && answer->kind == rpcx::kind::hello;
  }));
}

TEST_F(RpcLimitsTest, WhatArrivedIsHeldWithinTheBudgetAndAnEndpointTakesABoundedNumberOfRequests) {
  auto service = endpoint(L"KqTestSvc");
  // Each step needs every handler before it still holding its request: one that let go
  // would free room and the step would pass or fail for that.
  kq::testing::Hold held;
  on_request("app.t.hold", [&](const std::string&, const data_holder&, mutable_data_holder& out,
                               mutable_data_holder&, const routing_parameters&) {
    held.hold();
    out = text("done");
    return true;
  });
  // Requests at the frame cap, each held by its handler: together nearly the budget.
  const size_t large = rpcx::receive_budget / rpcx::max_frame - 2;
  std::vector<std::unique_ptr<RawPeer>> holders;
  for (size_t i = 0; i < large; ++i) {
    holders.push_back(let_in("KqTestSvc"));
    holders.back()->send(encoded(request_of_size("app.t.hold", 1, rpcx::max_frame)));
  }
  ASSERT_TRUE(eventually([&] { return held.holding() == large; }));
  // One more at the cap does not fit: its connection is closed.
  auto over = let_in("KqTestSvc");
  over->send(encoded(request_of_size("app.t.hold", 1, rpcx::max_frame)));
  EXPECT_TRUE(over->wait_closed());
  EXPECT_TRUE(logged("bytes of what arrived (its limit is " + std::to_string(rpcx::receive_budget) + ")"));
  EXPECT_EQ(held.holding(), large);

  // Small requests: the endpoint takes as many as it may hold, and answers the next one
  // "busy" at once.
  auto burst = let_in("KqTestSvc");
  const uint32_t taken = rpcx::max_requests_per_endpoint - static_cast<uint32_t>(large);
  std::string bytes;
  for (uint32_t id = 1; id <= taken + 1; ++id) bytes += encoded(request("app.t.hold", id));
  burst->send(bytes);
  std::optional<rpcx::frame> first = burst->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, taken + 1);
  EXPECT_EQ(first->status, rpcx::status::failed);
  EXPECT_EQ(first->name.rfind("busy", 0), 0u) << first->name;
  EXPECT_EQ(held.held() - held.holding(), 0u) << "no handler let go before the last step";

  // Nothing taken is lost.
  held.release();
  std::set<uint32_t> answered;
  for (uint32_t i = 0; i < taken; ++i) {
    std::optional<rpcx::frame> reply = burst->read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, rpcx::status::processed);
    answered.insert(reply->id);
  }
  EXPECT_EQ(answered.size(), taken);
  for (auto& raw : holders) {
    std::optional<rpcx::frame> reply = raw->read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, rpcx::status::processed);
  }
}

TEST_F(RpcLimitsTest, ACallThatTimedOutIsNeverSentAndItsLateReplyIsDropped) {
  rpc_->GetDefaultEndpoint();  // the endpoints' folder
  // A listener of this process that accepts only when the test says so.
  const std::string path = socket("KqLate");
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);

  auto link = rpcx::open_link(path, "KqTester", {});
  EXPECT_FALSE(link->call(request("app.t.given.up", 0, "KqLate"), 300ms));
  rpcx::frame marker;
  marker.kind = rpcx::kind::event;
  marker.address = "KqLate";
  marker.name = "app.t.marker";
  link->post(std::move(marker));

  // The peer accepts late and lets the client in: up to the event behind it, the call
  // never comes.
  RawPeer peer(::accept(listening, nullptr, nullptr));
  std::optional<rpcx::frame> f = peer.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, rpcx::kind::hello);
  EXPECT_EQ(f->address, "KqTester");
  peer.send(greeting());
  for (f = peer.read_frame(); f && f->name != "app.t.marker"; f = peer.read_frame())
    ADD_FAILURE() << "delivered after its caller gave up: " << f->name;
  ASSERT_TRUE(f);

  // A call that went out and timed out: its late reply is dropped, and the next call
  // gets its own.
  EXPECT_FALSE(link->call(request("app.t.slow", 0, "KqLate"), 300ms));
  std::optional<rpcx::frame> slow = peer.read_frame();
  ASSERT_TRUE(slow);
  rpcx::frame late;
  late.kind = rpcx::kind::reply;
  late.status = rpcx::status::processed;
  late.id = slow->id;
  peer.send(encoded(late));
  std::thread answering([&] {
    std::optional<rpcx::frame> next = peer.read_frame();
    if (!next) return;
    rpcx::frame reply;
    reply.kind = rpcx::kind::reply;
    reply.status = rpcx::status::processed;
    reply.id = next->id;
    reply.name = "answered";
    peer.send(encoded(reply));
  });
  std::optional<rpcx::frame> reply = link->call(request("app.t.next", 0, "KqLate"), 20s);
  answering.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->name, "answered");
  EXPECT_TRUE(logged("came after its caller stopped waiting; dropped"));
  ::close(listening);
}

TEST_F(RpcLimitsTest, AWriteTransactionHeldOnTheMachineStallsNoRoundTrip) {
  auto service = endpoint(L"KqTestSvc");
  kq::testing::HostProcess peer("rpc_peer", {"KqPeer"});
  std::string line;
  ASSERT_TRUE(peer.read_line(&line, 20000));
  ASSERT_EQ(line, "ready");
  const endpoint_descr target{L"KqPeer", 0, {}};
  auto client = rpc_->GetDefaultEndpoint();
  mutable_data_holder out, err;
  ASSERT_TRUE(client->SendRequest(target, 0, "app.peer.warm", nullptr, out, err, {}));

  // Another writer holds the machine's database until the round trips are done: a
  // connection that is open, a new connection to a peer, and a new peer of ours.
  auto writer = std::make_unique<kq::machine::Connection>(kq::machine::db_path());
  writer->exec("BEGIN IMMEDIATE");
  writer->exec("UPDATE meta SET value=value");
  ASSERT_TRUE(client->SendRequest(target, 0, "app.peer.open", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "pid:" + std::to_string(peer.pid()));
  std::shared_ptr<IRpcEndpoint> other = endpoint(L"KqOther");
  ASSERT_TRUE(other->SendRequest(target, 0, "app.peer.new", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "pid:" + std::to_string(peer.pid()));
  let_in("KqTestSvc");
  writer->exec("ROLLBACK");
}

}  // namespace
