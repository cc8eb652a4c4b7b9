// The routing core's contract, driven through its exports: which handlers a name reaches
// and in what order, events delivered off the raiser's thread and through a queue one at
// a time, registrations that end with their handle's last reference (waiting for a call
// in progress), the core's own event, snowballs and named routers.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/routing_core_test.h"

namespace {

using namespace tyk::event_routing;
using namespace std::chrono_literals;

// What handlers saw, in order.
using Seen = kq::testing::Arrivals<std::string>;

class RouterTest : public kq::testing::RoutingCoreTest {
 protected:
  // The handler captures seen by reference, so seen must outlive the returned handle.
  registration_handle on_request(const std::string& name, int32_t priority, Seen& seen, bool take) {
    registration_handle handle;
    requests_->Register(
        handle, name, priority,
        [&seen, name, take](const std::string&, const data_holder&, mutable_data_holder&, mutable_data_holder&,
                            const routing_parameters&) {
          seen.add(name);
          return take;
        },
        "test");
    return handle;
  }
};

TEST_F(RouterTest, RequestsReachMatchingHandlersInOrderUntilOneTakesThem) {
  Seen seen;
  // For "app.x.get": "other.*" (priority 7) does not match, "app.x.get*" (5) comes first, then
  // both exact "app.x.get" (0) in age order. Next come the priority 0 prefixes by stem length,
  // "app.x.*", "app.*" and "*", and finally "*" at -1000. "app.x.g" and "app.x.get2" are exact
  // names and do not match.
  std::vector<registration_handle> handles = {
      on_request("*", 0, seen, false),         on_request("app.x.*", 0, seen, false),
      on_request("app.*", 0, seen, false),     on_request("app.x.get", 0, seen, false),
      on_request("app.x.g", 0, seen, false),   on_request("app.x.get2", 0, seen, false),
      on_request("*", -1000, seen, false),     on_request("app.x.get", 0, seen, false),
      on_request("other.*", 7, seen, false),   on_request("app.x.get*", 5, seen, false),
  };
  mutable_data_holder out, err;
  // No handler takes the request, so Send is false even though seven handlers ran.
  EXPECT_FALSE(requests_->Send("app.x.get", {}, out, err, {}));
  EXPECT_EQ(seen.values(), (std::vector<std::string>{"app.x.get*", "app.x.get", "app.x.get", "app.x.*", "app.*", "*", "*"}));

  Seen taken;
  // Both take the request, but only the older one runs, because Send stops at the first true.
  auto first = on_request("app.y", 0, taken, true);
  auto later = on_request("app.y", 0, taken, true);
  EXPECT_TRUE(requests_->Send("app.y", {}, out, err, {}));
  EXPECT_EQ(taken.values(), std::vector<std::string>{"app.y"});
}

TEST_F(RouterTest, ARequestHandlersReplyAndFailureReachTheSender) {
  registration_handle handle;
  requests_->Register(
      handle, "app.echo", 0,
      [this](const std::string& name, const data_holder& input, mutable_data_holder& out, mutable_data_holder& err,
             const routing_parameters& parameters) {
        // The exception reaches the sender through Send, as the final expectation checks.
        if (parameters.count("fail")) throw std::runtime_error("handler failed");
        out = text(name + ":" + text_of(input));
        err = text(parameters.at("p").text);
        return true;
      },
      "test");
  mutable_data_holder out, err;
  // The parameter "p" holds {1, "e"}, so the handler's error holder gets "e".
  ASSERT_TRUE(requests_->Send("app.echo", text("in"), out, err, {{"p", {1, "e"}}}));
  EXPECT_EQ(text_of(out), "app.echo:in");
  EXPECT_EQ(text_of(err), "e");
  EXPECT_THROW(requests_->Send("app.echo", {}, out, err, {{"fail", {}}}), std::runtime_error);
}

TEST_F(RouterTest, EventsArriveOffTheRaisersThreadAndThroughAQueueOneAtATimeInOrder) {
  Seen direct;
  std::atomic<DWORD> direct_thread{0};
  registration_handle plain;
  // A prefix subscription with no queue gets each raise on its own pool job, so only its count and
  // thread are checked, not its order.
  events_->Subscribe(plain, nullptr, "app.tick*", {},
                     [&](const std::string& name, const data_holder&, const routing_parameters&) {
                       direct_thread = GetCurrentThreadId();
                       direct.add(name);
                     },
                     "test");
  Seen queued;
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  auto context = events_->CreateSubscriptionContext();
  registration_handle in_order;
  events_->Subscribe(in_order, context, "app.tick", {},
                     [&](const std::string&, const data_holder& data, const routing_parameters&) {
                       // overlapped counts entries made while another call of this queue was
                       // inside; the queue's single drainer keeps it at zero.
                       if (++inside > 1) ++overlapped;
                       std::this_thread::sleep_for(1ms);
                       queued.add(text_of(data));
                       --inside;
                     },
                     "test");
  // A filtered subscription sees only what its filter lets through.
  Seen filtered;
  registration_handle picky;
  events_->Subscribe(picky, nullptr, "app.tick", [](const std::string&, const routing_parameters& p) { return p.count("keep") > 0; },
                     [&](const std::string& name, const data_holder&, const routing_parameters&) { filtered.add(name); },
                     "test");
  const int count = 40;
  // Only raise 7 carries "keep", so the filtered subscriber should see exactly one event.
  for (int i = 0; i < count; ++i) events_->Raise("app.tick", text(std::to_string(i)), i == 7 ? routing_parameters{{"keep", {}}} : routing_parameters{}, {});
  ASSERT_TRUE(queued.wait_for(count));
  ASSERT_TRUE(direct.wait_for(count));
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(queued.values(), expected);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_NE(direct_thread.load(), GetCurrentThreadId());
  ASSERT_TRUE(filtered.wait_for(1));
  // The pause lets any further filtered deliveries arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(filtered.values().size(), 1u);
}

TEST_F(RouterTest, ARegistrationEndsWithItsLastHandleAndWaitsForACallInProgress) {
  Seen seen;
  auto handle = on_request("app.z", 0, seen, true);
  // The copy keeps the registration alive, so dropping the first handle does not end it.
  auto copy = handle;
  mutable_data_holder out, err;
  handle.reset();
  EXPECT_TRUE(requests_->Send("app.z", {}, out, err, {}));
  // The last reference goes, so the next Send finds no handler and returns false.
  copy.reset();
  EXPECT_FALSE(requests_->Send("app.z", {}, out, err, {}));

  // An event handler still running when its handle goes: the release waits for it.
  std::atomic<bool> started{false}, finished{false};
  registration_handle slow;
  events_->Subscribe(slow, nullptr, "app.slow", {},
                     [&](const std::string&, const data_holder&, const routing_parameters&) {
                       started = true;
                       std::this_thread::sleep_for(300ms);
                       finished = true;
                     },
                     "test");
  events_->Raise("app.slow", {}, {}, {});
  ASSERT_TRUE(kq::testing::eventually([&] { return started.load(); }));
  // reset returns only after the running handler on the worker thread finishes, so finished is
  // already true.
  slow.reset();
  EXPECT_TRUE(finished);

  // A handler may end its own registration.
  Seen once, ended;
  // The handle lives in a shared pointer captured by its own handler, so the handler can drop it
  // on the delivering thread without waiting on itself.
  auto self = std::make_shared<registration_handle>();
  events_->Subscribe(*self, nullptr, "app.once", {},
                     [&once, &ended, self](const std::string& name, const data_holder&, const routing_parameters&) {
                       once.add(name);
                       self->reset();
                       ended.add(name);
                     },
                     "test");
  events_->Raise("app.once", {}, {}, {});
  // The second raise comes once the registration has ended.
  ASSERT_TRUE(ended.wait_for(1));
  // The registration has ended, so this raise must reach no handler.
  events_->Raise("app.once", {}, {}, {});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(once.values().size(), 1u);
}

TEST_F(RouterTest, ANewRequestRegistrationIsAnnounced) {
  Seen seen;
  registration_handle watch;
  events_->Subscribe(watch, nullptr, request_handler_registered_event, {},
                     [&](const std::string&, const data_holder& data, const routing_parameters&) { seen.add(text_of(data)); },
                     "test");
  Seen unused;
  // The announcement carries the registered name as given, "*" included.
  auto handle = on_request("app.x.*", 0, unused, true);
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(seen.values(), std::vector<std::string>{"app.x.*"});
}

TEST_F(RouterTest, SnowballsPassThroughEveryHandlerAndNamedRoutersAreApart) {
  std::vector<registration_handle> handles(2);
  // i 0 registers the prefix "app.*" and i 1 the exact "app.ball".
  for (int i = 0; i < 2; ++i)
    snowballs_->Register(
        handles[i], i ? "app.ball" : "app.*",
        [this, i](const std::string&, const data_holder&, mutable_data_holder& first, mutable_data_holder& second,
                  const routing_parameters&) {
          first = text(text_of(first) + std::to_string(i));
          second = text("second");
        },
        "test");
  mutable_data_holder first = text(">"), second;
  EXPECT_TRUE(snowballs_->Send("app.ball", {}, first, second, {}));
  // Exact runs before prefix, so the handler for i 1 runs first: ">" becomes ">1" and then ">10".
  EXPECT_EQ(text_of(first), ">10");
  EXPECT_EQ(text_of(second), "second");
  // No handler matches "other", so Send is false.
  EXPECT_FALSE(snowballs_->Send("other", {}, first, second, {}));

  std::shared_ptr<IEventRouting> adhoc, again;
  routing_->GetNamedEventRouting(adhoc, "rpc_adhoc");
  routing_->GetNamedEventRouting(again, "rpc_adhoc");
  // Asking twice for the same name returns the same router object.
  EXPECT_EQ(adhoc, again);
  Seen on_default, on_adhoc;
  registration_handle a, b;
  events_->Subscribe(a, nullptr, "e", {}, [&](const std::string& n, const data_holder&, const routing_parameters&) { on_default.add(n); }, "t");
  adhoc->Subscribe(b, nullptr, "e", {}, [&](const std::string& n, const data_holder&, const routing_parameters&) { on_adhoc.add(n); }, "t");
  adhoc->Raise("e", {}, {}, {});
  ASSERT_TRUE(on_adhoc.wait_for(1));
  // The pause gives a stray delivery to the default router time to show before its emptiness is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(on_default.values().empty());
}

}  // namespace
