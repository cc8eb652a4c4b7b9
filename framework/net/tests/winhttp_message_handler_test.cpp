// Both WinHTTP transports against the loopback kit: what the server sees, what the
// caller gets back, TLS and pinning, the failures and their texts, proxies and
// cancellation.
#include "net/winhttp_message_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "curl_transport_fixture.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"
#include "kq/testing/settled.h"
#include "message_handler_fixture.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "tasklib/tasks_module.h"
#include "utils/string_conv.h"

namespace {

using namespace tyk::net;
using namespace kq::testing::net;
using curl_transport_test::StringBody;

// A body that announces `announced` bytes and yields `available` of them, then 0.
class ShortBody : public IInputStream {
 public:
  // announced_ is only ever reported by GetSize. left_ counts down with each Read, and once it
  // reaches zero every Read returns 0.
  ShortBody(uint64_t announced, uint64_t available) : announced_(announced), left_(available) {}
  uint64_t GetSize() override { return announced_; }
  uint64_t Read(void* buffer, uint64_t capacity) override {
    // Never gives more than the caller asked for or than remains. ShortBody(100, 10) hands out 10
    // bytes in all, so a sender expecting 100 runs out 90 bytes short.
    const uint64_t n = std::min(capacity, left_);
    std::memset(buffer, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t announced_, left_;
};

// WinHTTP's description of a code, as the error texts end with it.
std::string description(DWORD code) {
  // Builds the full text with an empty prefix, then keeps only what follows the code's own
  // sentence. For 12029 that leaves "No connection to the server could be made."
  const std::string text = to_narrow(BuildWinHttpErrorText(L"", code));
  const std::string before = "WinHTTP error code: " + std::to_string(code) + ". ";
  return text.substr(text.find(before) + before.size());
}

class WinHttpTransport : public message_handler_test::TransportTest<WinHttpException>, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the transport: true gives the asynchronous handler and false the
  // synchronous one, so every TEST_P below runs against both.
  std::shared_ptr<HttpMessageHandler> make_handler() override {
    if (async()) return std::make_shared<WinHttpMessageHandler>();
    return std::make_shared<WinHttpSyncMessageHandler>();
  }
  bool async() const { return GetParam(); }
};

// Names the two instances Sync and Async in test output.
INSTANTIATE_TEST_SUITE_P(Modes, WinHttpTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

TEST_P(WinHttpTransport, AGetGivesStatusReasonHeadersBodyAndTheServersAddress) {
  HttpServer server;
  Reply reply = Reply::text(404, "not here, but a body");
  reply.headers = {{"X-Twice", "a"}, {"X-Twice", "b"}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  server.route("/thing", reply);
  server.route("/empty", Reply::text(200, ""));

  auto r = request(HttpMethod::Get, server.url("/thing?x=1"));
  (*r->headers)["X-Mine"] = "1";
  // The same instant as the Last-Modified value the server sends. One number therefore checks both
  // the If-Modified-Since header that goes out and the time that comes back.
  r->conditionalTime = 784111777;
  const HttpHandlerResult result = perform(r);
  EXPECT_EQ(result.status, 404u);
  EXPECT_EQ(result.reason, "Not Found");
  EXPECT_EQ(result.hint, nullptr);
  EXPECT_EQ(sink(r).data, "not here, but a body");
  // Space is reserved from the Content-Length before reading: 20 bytes for this body.
  EXPECT_EQ(sink(r).reserved, 20u);
  // The lookup is case-insensitive, and a header that is sent twice comes back as one value,
  // joined by a comma.
  EXPECT_EQ(FindHeader(*r->responseHeaders, "x-twice").second, "a,b");
  // The status line is stored as a header entry of its own, with an empty value.
  EXPECT_EQ(FindHeader(*r->responseHeaders, "HTTP/1.1 404 Not Found"),
            std::make_pair(std::string("HTTP/1.1 404 Not Found"), std::string()));
  // The address and port of the peer the connection actually reached.
  EXPECT_EQ(r->remoteAddress, L"127.0.0.1:" + std::to_wstring(server.port()));
  EXPECT_EQ(r->conditionalTime, 784111777) << "the server's Last-Modified comes back";
  ASSERT_EQ(server.requests().size(), 1u);
  const Request seen = server.requests()[0];
  EXPECT_EQ(seen.target, "/thing?x=1");
  EXPECT_EQ(seen.header("X-Mine"), "1");
  EXPECT_EQ(seen.header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The handler adds its own User-Agent; the request here set none.
  EXPECT_EQ(seen.header("User-Agent"), "KilnquestSvc");

  // No Last-Modified: the time comes back 0; Content-Length 0 reserves nothing.
  auto empty = request(HttpMethod::Get, server.url("/empty"));
  empty->conditionalTime = 784111777;
  sink(empty).reserved = 12345;
  EXPECT_EQ(perform(empty).status, 200u);
  EXPECT_EQ(empty->conditionalTime, 0);
  EXPECT_EQ(sink(empty).reserved, 12345u);
  EXPECT_EQ(sink(empty).data, "");

  // HEAD asks with GET and leaves the body unread.
  auto head = request(HttpMethod::Head, server.url("/thing"));
  EXPECT_EQ(perform(head).status, 404u);
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(sink(head).data, "");
}

TEST_P(WinHttpTransport, BodiesGoOutWithTheirSizeChunkedOrAnnouncedByALine) {
  HttpServer server;
  server.route("/post", Reply::text(201, "made"));
  auto known = request(HttpMethod::Post, server.url("/post"));
  // A body of known size, 100000 bytes, must go out with a Content-Length header and in full.
  known->body = std::make_shared<StringBody>(std::string(100000, 'k'), StringBody::Options{});
  EXPECT_EQ(perform(known).status, 201u);
  auto put = request(HttpMethod::Put, server.url("/post"));
  // With no known size, the body is sent chunked, and an Expect header is sent with an empty
  // value.
  put->body = std::make_shared<StringBody>("put body", StringBody::Options{.knownSize = false});
  EXPECT_EQ(perform(put).status, 201u);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Length"), "100000");
  EXPECT_EQ(seen[0].body, std::string(100000, 'k'));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(seen[1].has_header("Expect"));
  EXPECT_EQ(seen[1].header("Expect"), "");
  EXPECT_EQ(seen[1].body, "put body");

  // On the wire: lower-case hexadecimal sizes and the final zero chunk; a size beyond 32
  // bits in a Content-Length line. Nothing answers, so the calls end failing.
  settings->timeout = 1000;
  SilentServer silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/up";
  auto chunked = request(HttpMethod::Post, url);
  chunked->body = std::make_shared<StringBody>(std::string(26, 'c'), StringBody::Options{.knownSize = false});
  EXPECT_NE(failure_of([&] { perform(chunked); }).kind, "none");
  auto huge = request(HttpMethod::Post, url);
  // 0x100000001 is 4294967297, one past what 32 bits hold. 3 MiB are available, so sending starts
  // and the header can be read on the wire before the call fails.
  huge->body = std::make_shared<ShortBody>(0x100000001ull, 3 << 20);
  EXPECT_NE(failure_of([&] { perform(huge); }).kind, "none");
  const auto wire = silent.received();
  ASSERT_EQ(wire.size(), 2u);
  // 26 is 1a in hex: a single chunk of 26 bytes, then the zero-size chunk that ends the body.
  EXPECT_NE(wire[0].find("\r\n\r\n1a\r\n" + std::string(26, 'c') + "\r\n0\r\n\r\n"), std::string::npos) << wire[0];
  EXPECT_NE(wire[1].find("\r\nContent-Length: 4294967297\r\n"), std::string::npos) << wire[1].substr(0, 400);
}

TEST_P(WinHttpTransport, ABodyEndingBeforeItsAnnouncedSizeFailsTheRequest) {
  HttpServer server;
  server.route("/post", Reply::text(200, "never"));
  auto r = request(HttpMethod::Post, server.url("/post"));
  // Announces 100 bytes but gives 10. The handler must fail before the server sees a complete
  // request, so the server logs none.
  r->body = std::make_shared<ShortBody>(100, 10);
  const Failure failure = failure_of([&] { perform(r); });
  EXPECT_EQ(failure.kind, "error");
  EXPECT_EQ(failure.text, "Request body ended before its announced size.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(WinHttpTransport, ServerCertificatesAreVerifiedAsTheSettingsSay) {
  const std::string unknownCa =
      "The function is unfamiliar with the Certificate Authority that generated the server's certificate.";
  const std::string expired = "SSL certificate date that was received from the server is bad. The certificate is expired.";
  // Turning off the check that matches the fault must let the request through: the peer check for
  // an unknown CA or an expired certificate, the host check for a wrong name.
  struct Case {
    CertKind kind;
    bool verifyPeer, verifyHost;
    std::string sentence;  // empty: success
  } cases[] = {
      {CertKind::Valid, true, true, ""},         {CertKind::UnknownCa, true, true, unknownCa},
      {CertKind::UnknownCa, false, true, ""},    {CertKind::Expired, true, true, expired},
      {CertKind::Expired, false, true, ""},      {CertKind::WrongName, true, true, "SSL certificate common name"},
      {CertKind::WrongName, true, false, ""},
  };
  // Every TLS failure here uses code 12175, and each text ends with that code and its description.
  const std::string ending = " WinHTTP error code: 12175. " + description(12175);
  for (const Case& c : cases) {
    SCOPED_TRACE(tls_case(c.kind, c.verifyPeer, c.verifyHost));
    const TlsAnswer answer = get_over_tls(c.kind, c.verifyPeer, c.verifyHost);
    const Failure& failure = answer.failure;
    if (c.sentence.empty()) {
      EXPECT_EQ(failure.kind, "none") << failure.text;
      EXPECT_EQ(answer.body, "secret");
      continue;
    }
    EXPECT_EQ(failure.kind, "winhttp");
    EXPECT_EQ(failure.code, 12175u);
    EXPECT_TRUE(failure.text.ends_with(ending)) << failure.text;
    // Only the asynchronous transport names the failed certificate check and puts that sentence
    // first. The synchronous one reports only that WinHttpSendRequest failed.
    if (async()) EXPECT_TRUE(failure.text.starts_with("SSL error:\n" + c.sentence)) << failure.text;
    else EXPECT_TRUE(failure.text.starts_with("WinHttpSendRequest failed. WinHTTP error code: 12175.")) << failure.text;
    // When the handshake is rejected, no request reaches the server.
    EXPECT_EQ(answer.requests, 0u);
  }
}

TEST_P(WinHttpTransport, ARejectedServerGetsNoRequestAndTheCallReturns) {
  HttpServer tls({.tls = true});
  tls.route("/", Reply::text(200, "pinned"));
  int asked = 0;
  bool accept = false;
  // The callback gets the server's certificate, and its return value decides. asked counts the
  // calls, and accept is read fresh on each call, so the second request below gets the other
  // answer.
  pin([&](PCCERT_CONTEXT certificate) {
    ++asked;
    EXPECT_NE(certificate, nullptr);
    return accept;
  });
  // Rejected with kind pinning and code 12045, yet a TLS connection was made. The check therefore
  // runs after the handshake and before any request is sent.
  const Failure rejected = failure_of([&] { perform(request(HttpMethod::Get, tls.url("/"))); });
  EXPECT_EQ(rejected.kind, "pinning");
  EXPECT_EQ(rejected.code, 12045u);
  EXPECT_EQ(rejected.text, "Server certificate pinning failed.");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(kq::testing::eventually([&] { return tls.connections() == 1u; })) << "the handshake was made";
  EXPECT_TRUE(tls.requests().empty());

  accept = true;
  EXPECT_EQ(perform(request(HttpMethod::Get, tls.url("/"))).status, 200u);
  EXPECT_EQ(asked, 2);
  // A callback that throws rejects.
  pin([](PCCERT_CONTEXT) -> bool { throw std::runtime_error("no verdict"); });
  EXPECT_EQ(failure_of([&] { perform(request(HttpMethod::Get, tls.url("/"))); }).kind, "pinning");
  // Still only the one accepted request has reached the server.
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_P(WinHttpTransport, FailuresCarryTheirTextsAndCodes) {
  HttpServer server;
  server.route("/", Reply::text(200, "fine"));
  Reply slow = Reply::text(200, "late");
  // 5000 ms, well beyond the 300 ms timeout set further down, so that request must time out.
  slow.delay = std::chrono::milliseconds(5000);
  server.route("/slow", slow);
  RefusingPort refusing;

  // Any resolve entry makes both transports fail with code 0 before a connection is opened.
  settings->resolveEntries = {{L"example.test", 80, L"127.0.0.1"}};
  Failure f = failure_of([&] { perform(request(HttpMethod::Get, server.url("/"))); });
  EXPECT_EQ(f.kind, "winhttp");
  EXPECT_EQ(f.code, 0u);
  EXPECT_EQ(f.text, "Resolve list is not supported by WinHTTP.");
  EXPECT_EQ(server.connections(), 0u);
  settings->resolveEntries.clear();

  // This version value fails as a plain error rather than a WinHTTP code; the one set afterwards
  // is accepted.
  settings->httpVersion = 0x102;
  f = failure_of([&] { perform(request(HttpMethod::Get, server.url("/"))); });
  EXPECT_EQ(f.kind, "error");
  EXPECT_EQ(f.text, "Unsupported HTTP version requested");
  settings->httpVersion = 0x101;

  // Method value 4 is one the handler does not implement. The message starts with the function's
  // qualified name, which differs between the two transports.
  f = failure_of([&] { perform(request(static_cast<HttpMethod>(4), server.url("/"))); });
  EXPECT_EQ(f.kind, "error");
  EXPECT_EQ(f.text, std::string(async() ? "tyk::net::`anonymous-namespace'::" : "tyk::net::winhttp_sync_message_handler::") +
                        "PerformByWinHttp: Http request 4 is not implemented");
  EXPECT_EQ(server.connections(), 0u);

  // A refused port gives 12029. The first words name the step that failed, which differs between
  // the transports.
  f = failure_of([&] { perform(request(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/")); });
  EXPECT_EQ(f.kind, "winhttp");
  EXPECT_EQ(f.code, 12029u);
  EXPECT_TRUE(f.text.ends_with(" WinHTTP error code: 12029. No connection to the server could be made.")) << f.text;
  EXPECT_TRUE(f.text.starts_with(async() ? "Request error." : "WinHttpSendRequest failed.")) << f.text;

  settings->timeout = 300;
  f = failure_of([&] { perform(request(HttpMethod::Get, server.url("/slow"))); });
  EXPECT_EQ(f.kind, "winhttp");
  EXPECT_EQ(f.code, 12002u);
  EXPECT_TRUE(f.text.ends_with(" WinHTTP error code: 12002. The operation did not complete in time.")) << f.text;
}

TEST_P(WinHttpTransport, ProxiesAreUsedAndLeftOnlyWithFallback) {
  HttpServer server;
  server.route("/", Reply::text(200, "through"));
  ForwardProxy forward;
  // Type 2 with a name and port sends the request through that proxy, and the proxy sees the full
  // URL as its target.
  proxy->type = 2;
  proxy->name = L"127.0.0.1";
  proxy->port = forward.port();
  // Without fallback, a proxy that refuses connections fails the request with 12029, and the
  // server is never tried.
  proxy->fallback = false;
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  ASSERT_EQ(forward.requests().size(), 1u);
  EXPECT_EQ(forward.requests()[0].target, server.url("/"));

  RefusingPort refusing;
  proxy->port = refusing.port();
  const Failure failure = failure_of([&] { perform(request(HttpMethod::Get, server.url("/"))); });
  EXPECT_EQ(failure.code, 12029u) << failure.text;
  EXPECT_EQ(server.requests().size(), 1u);
  // With fallback, the same dead proxy is skipped and the server answers directly.
  proxy->fallback = true;
  auto r = request(HttpMethod::Get, server.url("/"));
  EXPECT_EQ(perform(r).status, 200u);
  EXPECT_EQ(sink(r).data, "through");
  EXPECT_EQ(server.requests().size(), 2u);

  // Type 1 is the machine's proxy setting: none on the image, then the one set.
  proxy->type = 1;
  std::string shown;
  ASSERT_EQ(run_tool("kqmachine proxy show", &shown), 0);
  EXPECT_EQ(shown, "none\n");
  // There is no machine proxy, so the request goes straight to the server and the forward proxy's
  // count stays at 1.
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  EXPECT_EQ(forward.requests().size(), 1u);
  ASSERT_EQ(run_tool("kqmachine proxy set 127.0.0.1:" + std::to_string(forward.port())), 0);
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  ASSERT_EQ(forward.requests().size(), 2u);
  EXPECT_EQ(forward.requests()[1].target, server.url("/"));
  ASSERT_EQ(run_tool("kqmachine proxy clear"), 0);
  // After the proxy is cleared, requests go direct again, and the forward proxy still has two
  // requests.
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  EXPECT_EQ(forward.requests().size(), 2u);
  EXPECT_NE(run_tool("kqmachine proxy set nohost"), 0);
}

// Redirects end at the final answer: its status, reason, headers and body, with no header
// of a hop. 303 (and 302 after a POST) ask again with GET, 307 keeps the method and body;
// a loop fails at the receive step with 12156; with following off the redirect is the
// answer; a proxy that refuses the tunnel answers with its own status.
TEST_P(WinHttpTransport, RedirectsEndAtTheFinalAnswerAndAProxysRefusalIsOne) {
  HttpServer server;
  Reply small = Reply::text(200, "hello");
  small.headers.emplace_back("X-Final", "yes");
  server.route("/small", small);
  // The echo shows the method and body the final hop received. A switch to GET after 303 shows as
  // "GET:", while 307 keeps "POST:sent".
  server.route("/echo", [](const Request& seen) { return Reply::text(200, seen.method + ":" + seen.body); });
  server.route("/moved", Reply::redirect(302, "/small"));
  server.route("/other", Reply::redirect(303, "/echo"));
  server.route("/temporary", Reply::redirect(307, "/echo"));
  server.route("/one", Reply::redirect(301, "/two"));
  server.route("/two", Reply::redirect(308, "/three"));
  server.route("/three", Reply::redirect(302, "/small"));
  server.route("/loop", Reply::redirect(302, "/loop"));
  struct Case {
    HttpMethod method;
    const char* path;
    std::string answer;  // the body, "" for the loop
    unsigned status;
    size_t requests;
  } cases[] = {
      {HttpMethod::Get, "/moved", "hello", 200, 2},          {HttpMethod::Post, "/moved", "hello", 200, 2},
      {HttpMethod::Post, "/other", "GET:", 200, 2},          {HttpMethod::Put, "/temporary", "PUT:sent", 200, 2},
      {HttpMethod::Post, "/temporary", "POST:sent", 200, 2}, {HttpMethod::Get, "/one", "hello", 200, 4},
      {HttpMethod::Get, "/loop", "", 0, 11},
  };
  // The request count includes every hop: /one goes 301, 308 and 302 before /small, which makes
  // four. The loop is cut off after 11 requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server.requests().size();
    auto r = request(c.method, server.url(c.path));
    // Methods other than GET carry a body, so you can see whether a redirect sends it again.
    if (c.method != HttpMethod::Get) r->body = std::make_shared<StringBody>("sent", StringBody::Options{});
    HttpHandlerResult result;
    const Failure failure = failure_of([&] { result = perform(r); });
    EXPECT_EQ(server.requests().size() - before, c.requests);
    if (c.status == 0) {
      EXPECT_EQ(failure.kind, "winhttp");
      EXPECT_EQ(failure.code, 12156u);
      EXPECT_TRUE(failure.text.starts_with(async() ? "Request error." : "WinHttpReceiveResponse failed.")) << failure.text;
      EXPECT_TRUE(failure.text.ends_with(" WinHTTP error code: 12156. " + description(12156))) << failure.text;
      continue;
    }
    ASSERT_EQ(failure.kind, "none") << failure.text;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason, "OK");
    EXPECT_EQ(sink(r).data, c.answer);
    EXPECT_EQ(FindHeader(*r->responseHeaders, "HTTP/1.1 200 OK").first, "HTTP/1.1 200 OK");
    EXPECT_EQ(FindHeader(*r->responseHeaders, "Location").first, "") << "no header of a hop";
    if (c.answer == "hello") {
      EXPECT_EQ(FindHeader(*r->responseHeaders, "X-Final").second, "yes");
    }
  }

  settings->followRedirects = false;
  auto kept = request(HttpMethod::Get, server.url("/moved"));
  EXPECT_EQ(perform(kept).status, 302u);
  EXPECT_EQ(FindHeader(*kept->responseHeaders, "Location").second, "/small");
  settings->followRedirects = true;

  HttpServer secure({.tls = true});
  secure.route("/", Reply::text(200, "server"));
  ForwardProxy::Options refusal;
  // The proxy answers the CONNECT with 403. The handler returns that as an ordinary result with
  // the proxy's headers, not as a failure, and the TLS server never gets a request.
  refusal.refuse_tunnels = 403;
  ForwardProxy refusing(refusal);
  proxy->type = 2;
  proxy->name = L"127.0.0.1";
  proxy->port = refusing.port();
  proxy->fallback = false;
  auto tunnelled = request(HttpMethod::Get, secure.url("/"));
  HttpHandlerResult refused;
  const Failure failure = failure_of([&] { refused = perform(tunnelled); });
  ASSERT_EQ(failure.kind, "none") << failure.text;
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.reason, "Forbidden");
  EXPECT_EQ(FindHeader(*tunnelled->responseHeaders, "X-Refused-By").second, "kit-proxy");
  EXPECT_EQ(sink(tunnelled).data, "");
  EXPECT_TRUE(secure.requests().empty());
}

TEST_P(WinHttpTransport, ACancelledRequestEndsWhileTheServerDelays) {
  HttpServer server;
  Reply silent;
  // The server takes the request and never answers, so only cancellation can end the call.
  silent.hang = true;
  server.route("/silent", silent);

  auto r = request(HttpMethod::Get, server.url("/silent"));
  auto cancellation = std::make_shared<tyk::tasklib::cancellation_base>();
  r->cancellation = cancellation;
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    // Waits until the request has reached the server before doing anything.
    kq::testing::eventually([&] { return !server.requests().empty(); });
    // Once the performing thread waits for the answer: a cancel that comes between the
    // request going out and the next call closes the handle before that call, which then
    // fails as a call on a closed handle (6), not as one cut short.
    EXPECT_TRUE(kq::testing::settled());
    cancelled = std::chrono::steady_clock::now();
    // The time is taken just before the cancel, so took measures how long the performing thread
    // needs to notice it.
    cancellation->cancel();
  });
  const Failure failure = failure_of([&] { perform(r); });
  const auto took = std::chrono::steady_clock::now() - cancelled;
  canceller.join();
  // The synchronous transport's blocked call fails as its handle closes; the
  // asynchronous one sees the cancellation at its next look, every half second: twice
  // that for a busy machine.
  if (async()) EXPECT_EQ(failure.kind, "canceled");
  else EXPECT_EQ(failure.code, 12017u) << failure.text;
  constexpr std::chrono::milliseconds kLook(500);
  EXPECT_LT(took, 2 * kLook);

  // The task that performs is cancelled.
  auto again = request(HttpMethod::Get, server.url("/silent"));
  // This time the request runs inside a task. Cancelling the task, with no cancellation object on
  // the request, must end it too.
  auto task = tyk::tasklib::make_task("transfer", [&] { perform(again); });
  tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 2u; }));
  task->cancel();
  // 20 s is an upper bound, so a missed cancellation fails the test instead of hanging it. get
  // then rethrows whatever ended the task.
  ASSERT_TRUE(task->wait(tyk::threading::universal_timeout::milliseconds(20000)));
  EXPECT_NE(failure_of([&] { task->get(); }).kind, "none");
}

TEST(WinHttpErrorTexts, TextsCodesAndDescriptions) {
  // Code 0 adds no code sentence, and an empty prefix is replaced by a generic one.
  EXPECT_EQ(BuildWinHttpErrorText(L"", 0), L"WinHTTP failed.");
  EXPECT_EQ(BuildWinHttpErrorText(L"Call failed.", 0), L"Call failed.");
  EXPECT_EQ(BuildWinHttpErrorText(L"Call failed.", 12029),
            L"Call failed. WinHTTP error code: 12029. No connection to the server could be made.");
  // The system's table when WinHTTP's has none; then "Unknown error".
  EXPECT_EQ(BuildWinHttpErrorText(L"", 5), L"WinHTTP failed. WinHTTP error code: 5. Access was refused.");
  EXPECT_EQ(BuildWinHttpErrorText(L"x", 4000000000u), L"x WinHTTP error code: 4000000000. Unknown error");
  EXPECT_EQ(CertificateErrorText(0), L"");
  // Flags combine: each set bit adds its own sentence on a separate line.
  EXPECT_EQ(CertificateErrorText(0x2 | 0x20),
            L"SSL certificate is invalid.\n"
            L"SSL certificate date that was received from the server is bad. The certificate is expired.");
  // code() and winHttpError() return the same number, and what() is the built text in narrow form.
  const WinHttpException e(L"WinHttpSendRequest failed.", 12002);
  EXPECT_EQ(e.code(), 12002u);
  EXPECT_EQ(e.winHttpError(), 12002u);
  EXPECT_STREQ(e.what(), "WinHttpSendRequest failed. WinHTTP error code: 12002. The operation did not complete in time.");
}

}  // namespace
