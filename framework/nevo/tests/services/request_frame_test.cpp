/*
 * Checks parse_guid and the request frame of event_routing_handler_base. A probe_handler registers
 * one reading and one modifying request through the frame. A scripted_checker answers each
 * permission check with the action the test sets and records what it was asked. Requests travel
 * through the event router by send. The frame consults the checker before the operation, answers
 * refusals with error code 1235, turns thrown exceptions into an "exception" object, and stops
 * answering once the handler is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "event_routing/requests.h"
#include "serialization/data_holders.h"
#include "services_fixture.h"
#include "tasklib/cancellation.h"
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace nevo_services_test {
namespace {

using tyk::nevo::parse_guid;
using tyk::nevo::request_action;
using tyk::nevo::request_checker_result;
using tyk::nevo::request_group;

TEST(ParseGuid, ReadsWhatScanfReadsFromThirtyEightCharacters) {
  const GUID expected = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  struct Case {
    const char* text;
    bool valid;
  };
  // A valid text is exactly 38 characters and starts with '{'. The last character is not checked,
  // and every invalid case prints as the all-zero GUID string.
  const Case cases[] = {
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", true},
      {"{0123abcd-4567-89ef-0123-456789abcdef}", true},   // either case
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF)", true},   // the 38th character is not looked at
      {"{0123ABCD-4567-89EF-0123-456789ABCDEFx", true},
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", false},    // no braces: 36 characters
      {"{0123ABCD-4567-89EF-0123-456789ABCDE}", false},   // 37 characters
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}}", false}, // 39 characters
      {"{0123ABCD-4567-89EF-0123-456789ABCDXF}", false},  // a field that does not read
      {"[0123ABCD-4567-89EF-0123-456789ABCDEF]", false},  // the opening brace is matched
      {"", false},
  };
  for (const Case& c : cases) {
    const GUID got = parse_guid(c.text);
    if (c.valid)
      EXPECT_EQ(tyk::nevo::guid_to_string(got), tyk::nevo::guid_to_string(expected)) << c.text;
    else
      EXPECT_EQ(tyk::nevo::guid_to_string(got), "{00000000-0000-0000-0000-000000000000}") << c.text;
  }
  // Blanks and "0x" at a field's start are read as scanf reads them, within the length.
  EXPECT_EQ(tyk::nevo::guid_to_string(parse_guid("{ 123ABCD-4567-89EF-0123-456789ABCDEF}")),
            "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  // A field read as hex in scanf style accepts a leading 0x within its width: "0x23ABCD" fills the
  // eight-character field and reads as 0x0023ABCD.
  EXPECT_EQ(tyk::nevo::guid_to_string(parse_guid("{0x23ABCD-4567-89EF-0123-456789ABCDEF}")),
            "{0023ABCD-4567-89EF-0123-456789ABCDEF}");
  EXPECT_EQ(tyk::nevo::guid_to_string(parse_guid("{0123ABCD-0x67-89EF-0123-456789ABCDEF}")),
            "{0123ABCD-0067-89EF-0123-456789ABCDEF}");
}

// A checker whose answer the test sets and which records what it was asked.
class scripted_checker : public tyk::nevo::request_checker_intf {
 public:
  request_checker_result check(request_group group, bool modifying,
                               const tyk::event_routing::routing_parameters& parameters) override {
    std::lock_guard<std::mutex> hold(lock);
    // The caller parameter is recorded if present, otherwise an empty string. The test takes the
    // same lock when it sets answer or reads asked.
    asked.push_back({group, modifying, parameters.count("caller") ? parameters.at("caller").text : ""});
    return answer;
  }
  struct question {
    request_group group;
    bool modifying;
    std::string caller;
  };
  std::mutex lock;
  request_checker_result answer;
  std::vector<question> asked;
};

// A handler of the frame with one reading and one modifying request.
class probe_handler : public tyk::nevo::event_routing_handler_base<probe_handler> {
 public:
  // The group the frame passes to the checker for every request of this handler.
  static constexpr request_group group = request_group::storage;

  probe_handler(tyk::nevo::request_checker_intf& checker, std::shared_ptr<tyk::log::ILogger> logger)
      : event_routing_handler_base(checker, std::move(logger), {}) {
    // The third argument is the modifying flag the checker receives: false for echo, true for the
    // wildcard path requests.
    registrations_.push_back(register_request("app.nevo.probe.echo", &probe_handler::echo, false));
    registrations_.push_back(register_request("app.nevo.probe.path.*", &probe_handler::with_path, true));
  }

  // The argument selects echo's behaviour. Three strings throw a std::runtime_error, a
  // canceled_exception and a non-exception int. Anything else is echoed back under "echo".
  void echo(const Json::Value& arguments, Json::Value& reply, Json::Value&) {
    ++calls;
    if (arguments.isString() && arguments.asString() == "throw") throw std::runtime_error("probe failed");
    if (arguments.isString() && arguments.asString() == "cancel") throw tyk::tasklib::canceled_exception();
    if (arguments.isString() && arguments.asString() == "other") throw 5;
    reply["echo"] = arguments;
  }
  // This operation form also receives the path the request was sent to, for example
  // "app.nevo.probe.path.is_vpn".
  void with_path(const std::string& path, const Json::Value&, Json::Value& reply, Json::Value&) {
    ++calls;
    reply = path;
  }

  // Counts operations that ran, so the refusal and bad-data tests can show that the operation was
  // never reached.
  std::atomic<int> calls{0};

 private:
  // The registrations live as long as the handler. Destroying the handler removes its requests
  // from the router, as the last test checks.
  std::vector<tyk::event_routing::registration_handle> registrations_;
};

class RequestFrameTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The handler is built once checker_ exists, and TearDown destroys it before the base
    // teardown.
    handler_ = std::make_unique<probe_handler>(checker_, process_logger());
  }
  void TearDown() override {
    handler_.reset();
    ServicesTest::TearDown();
  }

  scripted_checker checker_;
  std::unique_ptr<probe_handler> handler_;
};

TEST_F(RequestFrameTest, AnswersThroughTheRouterWithTheOperationsReplyAndPath) {
  answer a = send("app.nevo.probe.echo", Json::Value(7));
  EXPECT_TRUE(a.processed);
  EXPECT_EQ(a.reply["echo"], 7);
  EXPECT_TRUE(a.error.isNull());
  // No data at all: the operation gets null arguments.
  a = send("app.nevo.probe.echo", nullptr);
  EXPECT_TRUE(a.processed);
  EXPECT_TRUE(a.reply.isMember("echo") && a.reply["echo"].isNull());
  // An operation that takes its path gets the one the request named.
  a = send("app.nevo.probe.path.is_vpn", Json::Value());
  EXPECT_EQ(a.reply, "app.nevo.probe.path.is_vpn");
  // The checker was asked with the handler's group and each request's modifying flag.
  std::lock_guard<std::mutex> hold(checker_.lock);
  // Three sends give three checks: echo twice as not modifying, and the path request as modifying.
  ASSERT_EQ(checker_.asked.size(), 3u);
  EXPECT_EQ(checker_.asked[0].group, request_group::storage);
  EXPECT_FALSE(checker_.asked[0].modifying);
  EXPECT_TRUE(checker_.asked[2].modifying);
}

TEST_F(RequestFrameTest, CheckerRefusalsAnswer1235WithoutCallingTheOperation) {
  const std::string fallback = "Request has been aborted by NEVO based on decision of tyk::nevo::request_checker_intf";
  struct Case {
    int action;
    std::optional<std::string> description;
    std::string expected;
    bool unknown;
  };
  // Action 1 refuses. 7 is not a known action and is refused too. An empty or absent description
  // falls back to the fixed text.
  const Case cases[] = {
      {1, "Not for this session", "Not for this session", false},
      {1, std::nullopt, fallback, false},
      {1, "", fallback, false},
      {7, "Not now", "Not now", true},
      {7, std::nullopt, fallback, true},
  };
  tyk::event_routing::routing_parameters parameters;
  parameters["caller"].text = "ui";
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> hold(checker_.lock);
      // The int is cast straight to request_action so that 7, an action the frame does not know,
      // can be given.
      checker_.answer = {static_cast<request_action>(c.action), c.description};
    }
    const Json::Value arguments(1);
    const answer a = send("app.nevo.probe.echo", &arguments, parameters);
    EXPECT_TRUE(a.processed);
    EXPECT_TRUE(a.reply.isNull());
    EXPECT_EQ(a.error["code"].asUInt(), 1235u);
    EXPECT_EQ(a.error["description"], c.expected) << c.action;
    EXPECT_EQ(handler_->calls, 0);
  }
  {
    std::lock_guard<std::mutex> hold(checker_.lock);
    EXPECT_EQ(checker_.asked.back().caller, "ui");
  }
  // Five refusals logged, the two unknown actions each with its own line first.
  const auto lines = logged();
  std::vector<std::string> refusals;
  for (const auto& l : lines)
    if (l.find("request_checker_int") != std::string::npos) refusals.push_back(l);
  // There are seven matching lines: one refusal line per case, plus an unknown-action line before
  // each of the two cases with action 7. The substring matches both the request_checker_intf lines
  // and the request_checker_int lines.
  ASSERT_EQ(refusals.size(), 7u);
  EXPECT_EQ(refusals[5], "7 nevo_events: request_checker_intf returned unknown action for [path:'app.nevo.probe.echo']");
  EXPECT_EQ(refusals[6], "2 nevo_events: request_checker_int aborted request [path:'app.nevo.probe.echo']");
}

TEST_F(RequestFrameTest, ThrownExceptionsBecomeTheExceptionObjectAndLaterRequestsAreAnswered) {
  struct Case {
    const char* argument;
    const char* type;
    const char* message;
  };
  // A std exception gives its message and a canceled_exception gives its type. Any other thrown
  // value gives the type "unknown" with the message "unknown exception".
  const Case cases[] = {
      {"throw", nullptr, "probe failed"},
      {"cancel", "canceled_exception", nullptr},
      {"other", "unknown", "unknown exception"},
  };
  for (const Case& c : cases) {
    const answer a = send("app.nevo.probe.echo", Json::Value(c.argument));
    EXPECT_TRUE(a.processed) << c.argument;
    EXPECT_TRUE(a.reply.isNull()) << c.argument;
    ASSERT_TRUE(a.error.isMember("exception")) << a.error.toStyledString();
    if (c.type) {
      EXPECT_EQ(a.error["exception"]["type"], c.type);
    }
    if (c.message) {
      EXPECT_EQ(a.error["exception"]["errorMessage"], c.message);
    }
  }
  // After the three failures, a later request is still answered normally.
  EXPECT_EQ(send("app.nevo.probe.echo", Json::Value(2)).reply["echo"], 2);
}

TEST_F(RequestFrameTest, DataThatIsNoJsonIsNotProcessed) {
  tyk::event_routing::mutable_data_holder output, error;
  // A string holder with "{}" is not JSON data to the frame. The router reports the request as not
  // processed, and neither the checker nor the operation runs.
  EXPECT_THROW(tyk::event_routing::SendRequest("app.nevo.probe.echo", tyk::serialization::make_string_data_holder("{}"),
                                               output, error, {}),
               tyk::event_routing::request_was_not_processed);
  EXPECT_EQ(handler_->calls, 0);
  std::lock_guard<std::mutex> hold(checker_.lock);
  EXPECT_TRUE(checker_.asked.empty());
}

TEST_F(RequestFrameTest, DestroyingTheHandlerUnregistersItsRequests) {
  handler_.reset();
  // With no registration left, the router does not process the request.
  EXPECT_FALSE(send("app.nevo.probe.echo", Json::Value(1)).processed);
}

}  // namespace
}  // namespace nevo_services_test
