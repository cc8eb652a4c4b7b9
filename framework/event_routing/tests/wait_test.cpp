// Waiting for a request handler: which registrations end a wait, the time-out and
// cancellation, a failing handler, an RPC peer's connection, and a first try that
// settles it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "event_routing/wait_for_request_handler.h"
#include "routing_fixture.h"
#include "serialization/data_holders.h"

namespace {

using namespace tyk::event_routing;
using routing_test::Arrivals;
using routing_test::RoutingTest;
using tyk::threading::universal_timeout;
namespace ser = tyk::serialization;
using namespace std::chrono_literals;

// How a wait ended, as text: "ok <output json>", "canceled" or "failed <what>".
wait_completion recorder(Arrivals<std::string>& outcomes) {
  // Called as a wait_completion, where a null failure means success. The output is read as JSON
  // into a local buffer, or recorded as "?" when it is not JSON. toStyledString ends with a
  // newline, so an output of 1 is recorded as "ok 1\n". A failure is rethrown only to sort it by
  // type, and canceled_exception is caught before std::exception.
  return [&outcomes](std::exception_ptr failure, mutable_data_holder output, mutable_data_holder) {
    if (!failure) {
      Json::Value buffer;
      const Json::Value* json = data_as_json(output, buffer, {});
      outcomes.add("ok " + (json ? json->toStyledString() : std::string("?")));
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const tyk::tasklib::canceled_exception&) {
      outcomes.add("canceled");
    } catch (const std::exception& e) {
      outcomes.add(std::string("failed ") + e.what());
    }
  };
}

// Each name registered through Add is answered with the JSON value 1. The destructor calls clear,
// so the registrations go with the object.
class Handlers final : public JsonHandlers {
 public:
  void Add(const std::string& name) { AddJsonRequestHandler(name, &Handlers::Answer, ""); }
  void Answer(const Json::Value&, Json::Value& out, Json::Value&) { out = 1; }
  ~Handlers() override { clear(); }
};

TEST_F(RoutingTest, RegisteredNamesThatFitAWait) {
  struct Case {
    const char* registered;
    const char* awaited;
    bool fits;
  } cases[] = {
      {"app.x.*", "app.x.get", true}, {"app.x.get", "app.x.get", true}, {"app.x.g", "app.x.get", false},
      {"app.x.get2", "app.x.get", false}, {"app.x.*", "app.x.", false},  {"", "", true},
      {"", "a", false},               {"*", "a", true},                 {"*", "", false},
      {"App.x.get", "app.x.get", false},
  };
  // Per name_fits, a trailing "*" needs at least one character after its stem, so "app.x.*" does
  // not fit "app.x.". An empty name fits only an empty one, and the comparison is case-sensitive.
  for (const Case& c : cases)
    EXPECT_EQ(wait_for_request_handler_data::name_fits(c.registered, c.awaited), c.fits)
        << c.registered << " / " << c.awaited;
}

TEST_F(RoutingTest, ALaterPrefixRegistrationEndsTheWait) {
  Arrivals<std::string> outcomes;
  auto task = wait_for_request_handler("app.x.get", ser::make_json_data_holder(Json::Value(3)), {},
                                       recorder(outcomes), universal_timeout::never());
  EXPECT_FALSE(task->is_done());
  Handlers others;
  // Neither "app.x.g" nor "app.x.get2" fits "app.x.get", so these announcements make no try and
  // 200 ms pass with no outcome.
  others.Add("app.x.g");
  others.Add("app.x.get2");
  EXPECT_FALSE(outcomes.wait_for(1, 200ms));
  Handlers handlers;
  // The prefix fits, so the wait tries again and the handler answers 1.
  handlers.Add("app.x.*");
  ASSERT_TRUE(outcomes.wait_for(1));
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"ok 1\n"});
  ASSERT_TRUE(task->wait(universal_timeout::milliseconds(20000)));
  EXPECT_NO_THROW(task->get());
}

TEST_F(RoutingTest, AFiniteTimeOutEndsTheWaitCanceledAndALaterHandlerChangesNothing) {
  Arrivals<std::string> outcomes;
  // No handler exists and the time-out is 200 ms, so the scheduled cancel ends the wait.
  auto task = wait_for_request_handler("app.late", nullptr, {}, recorder(outcomes), universal_timeout::milliseconds(200));
  ASSERT_TRUE(outcomes.wait_for(1));
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"canceled"});
  ASSERT_TRUE(task->wait(universal_timeout::milliseconds(20000)));
  EXPECT_THROW(task->get(), tyk::tasklib::canceled_exception);
  // The wait is already done, so this announcement makes no try and the count stays at one.
  Handlers handlers;
  handlers.Add("app.late");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(RoutingTest, AHandlerThatThrowsEndsTheWaitFailed) {
  Arrivals<std::string> outcomes;
  auto task = wait_for_request_handler("app.boom", nullptr, {}, recorder(outcomes), universal_timeout::never());
  JsonHandlers thrower;
  // The thrown runtime_error is not request_was_not_processed, so the try settles the wait with
  // it: the callback reports it and the task rethrows it.
  thrower.AddRequestHandler("app.boom",
                            [](const std::string&, const data_holder&, mutable_data_holder&, mutable_data_holder&,
                               const routing_parameters&) -> bool { throw std::runtime_error("boom"); },
                            "");
  ASSERT_TRUE(outcomes.wait_for(1));
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"failed boom"});
  ASSERT_TRUE(task->wait(universal_timeout::milliseconds(20000)));
  EXPECT_THROW(task->get(), std::runtime_error);
}

TEST_F(RoutingTest, CancellingTheTaskEndsTheWaitFirst) {
  Arrivals<std::string> outcomes;
  auto task = wait_for_request_handler("app.never", nullptr, {}, recorder(outcomes), universal_timeout::never());
  // Cancelling reaches the task's complete_now, which cancels the wait before the task itself
  // ends.
  EXPECT_FALSE(task->cancel());
  // The callback ran before cancel returned.
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"canceled"});
  EXPECT_TRUE(task->is_done());
  EXPECT_THROW(task->get(), tyk::tasklib::canceled_exception);
}

TEST_F(RoutingTest, APeerConnectingMakesTheWaitTryAgain) {
  std::atomic<bool> ready{false};
  JsonHandlers handler;
  handler.AddRequestHandler("app.peer",
                            [&ready](const std::string&, const data_holder&, mutable_data_holder& out,
                                     mutable_data_holder&, const routing_parameters&) {
                              // While ready is false the handler returns false, and the test
                              // expects no outcome from the first try or from the wait's own
                              // check.
                              if (!ready) return false;
                              out = ser::make_json_data_holder(Json::Value("peer"));
                              return true;
                            },
                            "");
  Arrivals<std::string> outcomes;
  auto task = wait_for_request_handler("app.peer", nullptr, {}, recorder(outcomes), universal_timeout::never());
  EXPECT_FALSE(outcomes.wait_for(1, 100ms));
  ready = true;
  // A connected endpoint makes the wait try the request again, and this time it is answered with
  // "peer".
  RaiseEvent(endpoint_connected_event, ser::make_string_data_holder("SomeEndpoint"), {});
  ASSERT_TRUE(outcomes.wait_for(1));
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"ok \"peer\"\n"});
  EXPECT_TRUE(task->wait(universal_timeout::milliseconds(20000)));
}

TEST_F(RoutingTest, AFirstTryThatSettlesItCompletesAtOnce) {
  Handlers handlers;
  handlers.Add("app.now");
  Arrivals<std::string> outcomes;
  // The handler exists before the call, so the first try settles it: the callback has already run
  // and an ended task comes back.
  auto task = wait_for_request_handler("app.now", nullptr, {}, recorder(outcomes), universal_timeout::never());
  EXPECT_EQ(outcomes.values(), std::vector<std::string>{"ok 1\n"});
  EXPECT_TRUE(task->is_done());
}

}  // namespace
