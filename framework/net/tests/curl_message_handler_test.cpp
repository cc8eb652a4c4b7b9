#include "net/curl_message_handler.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "curl_transport_fixture.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"
#include "message_handler_fixture.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "tasklib/tasks_module.h"
#include "utils/base64.h"

namespace {

using namespace tyk::net;
using namespace kq::testing::net;
using curl_transport_test::StringBody;

std::string der_of(const std::string& pem) {
  std::string base64;
  std::string line;
  for (char c : pem) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("-----", 0) != 0) base64 += line;
    line.clear();
  }
  const std::vector<uint8_t> bytes = tyk::base64::decode(base64.data(), base64.size());
  return std::string(bytes.begin(), bytes.end());
}

class CurlTransport : public message_handler_test::TransportTest<CurlException> {
 protected:
  std::shared_ptr<HttpMessageHandler> make_handler() override { return std::make_shared<CurlMessageHandler>(); }

  static std::string header(const std::shared_ptr<HttpRequest>& r, const std::string& name) {
    return FindHeader(*r->responseHeaders, name).second;
  }
  // A loopback proxy of `type`, with a Basic login when a user is given.
  void use_proxy(int32_t type, uint16_t port, const std::wstring& user = {}, const std::wstring& password = {}) {
    proxy->type = type;
    proxy->name = L"127.0.0.1";
    proxy->port = port;
    proxy->authorization = user.empty() ? 0 : 1;
    proxy->userName = user;
    proxy->password = password;
  }
};

TEST_F(CurlTransport, AGetGivesStatusReasonAndHeadersAndStreamsTheBody) {
  HttpServer server;
  Reply reply = Reply::text(200, "the body of the answer");
  reply.reason = "Fine Indeed";
  reply.headers.emplace_back("X-Twice", "a");
  reply.headers.emplace_back("x-twice", "b");
  server.route("/data", reply);
  auto r = request(HttpMethod::Get, server.url("/data?q=1"));
  (*r->headers)["X-Asked"] = "yes";
  const HttpHandlerResult result = perform(r);
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.reason, "Fine Indeed");
  EXPECT_NE(result.hint, nullptr);
  EXPECT_EQ(header(r, "X-Twice"), "a,b");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(sink(r).data, "the body of the answer");
  EXPECT_EQ(sink(r).reserved, 22u) << "the announced length is reserved";
  EXPECT_EQ(r->remoteAddress, L"127.0.0.1");
  ASSERT_EQ(server.requests().size(), 1u);
  const Request seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/data?q=1");
  EXPECT_EQ(seen.header("X-Asked"), "yes");
  EXPECT_EQ(seen.header("User-Agent"), "KilnquestSvc");
  EXPECT_FALSE(seen.has_header("Range")) << "an empty sink starts at the beginning";

  // An error status is a result, with its own headers and body.
  auto missing = request(HttpMethod::Get, server.url("/nothing"));
  const HttpHandlerResult absent = perform(missing);
  EXPECT_EQ(absent.status, 404u);
  EXPECT_EQ(absent.reason, "Not Found");
  EXPECT_EQ(sink(missing).data, "not found");
  EXPECT_EQ(header(missing, "X-Twice"), "");
}

TEST_F(CurlTransport, AConditionalTimeAsksIfModifiedSinceAndReturnsTheServersTime) {
  HttpServer server;
  Reply changed = Reply::text(200, "new");
  changed.headers.emplace_back("Last-Modified", "Tue, 15 Nov 1994 12:45:26 GMT");
  server.route("/changed", changed);
  server.route("/plain", Reply::text(200, "no date"));
  struct Case {
    const char* path;
    int64_t time;
    const char* callers;  // the caller's own If-Modified-Since, or null
    const char* sent;     // what the server saw, "" for none
    int64_t returned;
  } cases[] = {
      {"/changed", 784111777, nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", 784903526},
      {"/changed", 784111777, "Mon, 01 Jan 1990 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT", 784903526},
      {"/changed", 0, "Mon, 01 Jan 1990 00:00:00 GMT", "Mon, 01 Jan 1990 00:00:00 GMT", 784903526},
      {"/plain", 0, nullptr, "", 0},
      {"/plain", 4102444800, nullptr, "Fri, 01 Jan 2100 00:00:00 GMT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.time));
    auto r = request(HttpMethod::Get, server.url(c.path));
    r->conditionalTime = c.time;
    if (c.callers) (*r->headers)["if-modified-since"] = c.callers;
    perform(r);
    EXPECT_EQ(server.requests().back().header("If-Modified-Since"), c.sent);
    EXPECT_EQ(r->conditionalTime, c.returned);
  }
}

TEST_F(CurlTransport, ASinkThatHoldsDataIsContinuedAndHeadReadsHeadersOnly) {
  std::string content(3000, 0);
  for (size_t i = 0; i < content.size(); ++i) content[i] = pattern_byte(i);
  HttpServer server;
  server.route("/file", [&](const Request& request) { return serve_bytes(request, content); });

  auto resumed = request(HttpMethod::Get, server.url("/file"));
  sink(resumed).data = content.substr(0, 1000);
  EXPECT_EQ(perform(resumed).status, 206u);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
  EXPECT_EQ(sink(resumed).data, content);

  // Without a stream the body is read and dropped, from the start.
  auto dropped = request(HttpMethod::Get, server.url("/file"));
  dropped->responseBody.reset();
  EXPECT_EQ(perform(dropped).status, 200u);
  EXPECT_FALSE(server.requests().back().has_header("Range"));

  auto head = request(HttpMethod::Head, server.url("/file"));
  const HttpHandlerResult result = perform(head);
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_EQ(header(head, "Content-Length"), "3000");
  EXPECT_EQ(sink(head).data, "");
  EXPECT_EQ(sink(head).reserved, 0u);
}

TEST_F(CurlTransport, UnknownMethodsAndHttpVersionsAreRefusedBeforeAnyConnection) {
  HttpServer server;
  for (int method : {0, 1, 4, 7}) {
    auto r = request(static_cast<HttpMethod>(method), server.url("/"));
    const Failure failure = failure_of([&] { perform(r); });
    EXPECT_EQ(failure.kind, "error");
    EXPECT_EQ(failure.text, "tyk::net::PerformByCurl: Http request " + std::to_string(method) + " is not implemented");
  }
  settings->httpVersion = 0x102;
  const Failure failure = failure_of([&] { perform(request(HttpMethod::Get, server.url("/"))); });
  EXPECT_EQ(failure.kind, "error");
  EXPECT_EQ(failure.text, "Unsupported HTTP version requested");
  EXPECT_EQ(server.connections(), 0u);

  settings->httpVersion = 0x100;
  perform(request(HttpMethod::Get, server.url("/")));
  EXPECT_EQ(server.requests().back().version, "HTTP/1.0");
}

TEST_F(CurlTransport, BodiesGoOutWithTheirSizeOrChunkedAndExpectOnlyWhereAsked) {
  HttpServer server;
  server.route("/in", [](const Request& request) { return Reply::text(200, "got " + request.method); });
  const std::string small = "name=value&other=1";
  const std::string large(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    HttpMethod method;
    const std::string* body;  // null: none
    bool knownSize;
    uint64_t flags;
    bool responseStream;
    const char* contentLength;  // "" when absent
    bool chunked;
    const char* expect;  // as the server saw it
  } cases[] = {
      {"post of unknown size", HttpMethod::Post, &small, false, 0, true, "", true, ""},
      {"post of known size", HttpMethod::Post, &small, true, 0, true, "18", false, ""},
      {"large post", HttpMethod::Post, &large, true, 0, true, "2097152", false, "100-continue"},
      {"large post, empty expect", HttpMethod::Post, &large, true, 1, true, "2097152", false, ""},
      {"put", HttpMethod::Put, &small, true, 0, true, "18", false, nullptr},
      {"post without a response stream", HttpMethod::Post, &small, true, 0, false, "18", false, ""},
      {"post without a body", HttpMethod::Post, nullptr, true, 0, true, "0", false, ""},
      {"put without a body", HttpMethod::Put, nullptr, true, 0, true, "0", false, nullptr},
  };
  // One handle for all, passed on by the hint: nothing of one method stays for the next.
  std::shared_ptr<HttpMessageHandlerHint> hint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->flags = c.flags;
    auto r = request(c.method, server.url("/in"));
    if (c.body) r->body = std::make_shared<StringBody>(*c.body, StringBody::Options{c.knownSize});
    if (!c.responseStream) r->responseBody.reset();
    const HttpHandlerResult result = perform(r, hint);
    EXPECT_EQ(result.status, 200u);
    hint = result.hint;
    const Request seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method == HttpMethod::Put ? "PUT" : "POST");
    EXPECT_EQ(seen.body, c.body ? *c.body : "");
    EXPECT_EQ(seen.header("Content-Length"), c.contentLength);
    EXPECT_EQ(seen.header("Transfer-Encoding"), c.chunked ? "chunked" : "");
    if (c.expect) {
      EXPECT_EQ(seen.header("Expect"), c.expect);
    }
    if (c.responseStream) {
      EXPECT_EQ(sink(r).data, "got " + seen.method);
    }
  }
}

TEST_F(CurlTransport, ABodyWhoseSourceFailsAbortsTheRequestRatherThanEndItEarly) {
  HttpServer server;
  for (bool knownSize : {false, true}) {
    SCOPED_TRACE(knownSize ? "known size" : "unknown size");
    auto r = request(HttpMethod::Post, server.url("/in"));
    r->body = std::make_shared<StringBody>(std::string(100000, 'b'), StringBody::Options{knownSize, true, 50000});
    const Failure failure = failure_of([&] { perform(r); });
    EXPECT_EQ(failure.kind, "curl");
    EXPECT_EQ(failure.code, unsigned(CURLE_ABORTED_BY_CALLBACK));
  }
  EXPECT_TRUE(server.requests().empty()) << "no request arrived whole";
}

TEST_F(CurlTransport, TheResponseSizeLimitHoldsAtItsBound) {
  HttpServer server;
  server.route("/100", Reply::text(200, std::string(100, 'a')));
  server.route("/101", Reply::text(200, std::string(101, 'a')));
  server.route("/150", Reply::text(200, std::string(150, 'a')));
  settings->maxResponseSize = 100;
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/100"))).status, 200u);
  for (const char* path : {"/101", "/150"}) {
    const Failure failure = failure_of([&] { perform(request(HttpMethod::Get, server.url(path))); });
    EXPECT_EQ(failure.kind, "curl") << path;
    EXPECT_EQ(failure.code, unsigned(CURLE_WRITE_ERROR)) << path;
  }
}

TEST_F(CurlTransport, ProxiesOfEachTypeAreUsedAsConfigured) {
  HttpServer server;
  server.route("/", Reply::text(200, "direct or not"));
  ForwardProxy http({"proxy user", "proxy secret"});
  Socks4Proxy socks;
  RefusingPort refusing;

  use_proxy(2, http.port(), L"proxy user", L"proxy secret");
  proxy->fallback = false;
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].target, server.url("/"));
  EXPECT_EQ(http.requests()[0].proxy_authorization, "Basic cHJveHkgdXNlcjpwcm94eSBzZWNyZXQ=");
  EXPECT_EQ(http.requests()[0].status, 0) << "relayed";

  use_proxy(3, socks.port());
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  ASSERT_EQ(socks.requests().size(), 1u);
  EXPECT_EQ(socks.requests()[0].address, "127.0.0.1");
  EXPECT_EQ(socks.requests()[0].port, server.port());

  // Type 1 (the system's configuration) is no proxy here.
  use_proxy(1, refusing.port());
  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/"))).status, 200u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(CurlTransport, AFailingProxyIsLeftForADirectRequestOnlyWithFallback) {
  HttpServer server;
  server.route("/in", [](const Request& request) { return Reply::text(200, "got " + request.body); });
  RefusingPort refusing;
  ForwardProxy dropping({.user = {}, .password = {}, .drop = true});
  use_proxy(2, refusing.port());

  proxy->fallback = false;
  const std::string url = server.url("/in");
  const Failure refused = failure_of([&] { perform(request(HttpMethod::Get, url)); });
  EXPECT_EQ(refused.kind, "curl");
  EXPECT_EQ(refused.code, unsigned(CURLE_COULDNT_CONNECT));
  const std::string lead = "CURL request failed (" + url + "). CURL error code: 7. Couldn't connect to server. ";
  EXPECT_EQ(refused.text.substr(0, lead.size()), lead);
  EXPECT_GT(refused.text.size(), lead.size()) << "the library's own account follows";
  EXPECT_TRUE(server.requests().empty());

  proxy->fallback = true;
  EXPECT_EQ(perform(request(HttpMethod::Get, url)).status, 200u);
  EXPECT_EQ(server.requests().size(), 1u);

  // A proxy that takes the body and drops the request: the body goes out again whole when
  // it can be rewound, and is not sent cut short when it cannot.
  proxy->port = dropping.port();
  const std::string body(300000, 'p');
  auto rewound = request(HttpMethod::Post, url);
  rewound->body = std::make_shared<StringBody>(body, StringBody::Options{false, true});
  EXPECT_EQ(perform(rewound).status, 200u);
  ASSERT_EQ(dropping.requests().size(), 1u);
  EXPECT_EQ(dropping.requests()[0].body, body);
  EXPECT_EQ(server.requests().back().body, body);
  EXPECT_EQ(sink(rewound).data, "got " + body);

  auto once = request(HttpMethod::Post, url);
  once->body = std::make_shared<StringBody>(body, StringBody::Options{true, false});
  const Failure dropped = failure_of([&] { perform(once); });
  EXPECT_EQ(dropped.kind, "curl");
  EXPECT_EQ(dropped.code, unsigned(CURLE_GOT_NOTHING));
  EXPECT_EQ(dropping.requests().size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CurlTransport, AReusedHandleSendsNoCredentialsOfAnEarlierRequest) {
  HttpServer server;
  server.route("/", Reply::text(200, "ok"));
  ForwardProxy first({"user", "secret"});
  ForwardProxy second;
  use_proxy(2, first.port(), L"user", L"secret");
  settings->authScheme = 2;
  settings->userName = L"server user";
  settings->password = L"server secret";
  HttpHandlerResult result = perform(request(HttpMethod::Get, server.url("/")));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic c2VydmVyIHVzZXI6c2VydmVyIHNlY3JldA==");

  auto other = std::make_shared<ProxySettings>(*proxy);
  other->port = second.port();
  other->authorization = 0;
  handler->SetProxy(other);
  settings->authScheme = 0;
  perform(request(HttpMethod::Get, server.url("/")), result.hint);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].proxy_authorization, "");
  EXPECT_FALSE(server.requests().back().has_header("Authorization"));
}

TEST_F(CurlTransport, ServerCertificatesAreVerifiedAsTheSettingsSay) {
  struct Case {
    CertKind kind;
    bool verifyPeer;
    bool verifyHost;
    unsigned code;  // 0: success
  } cases[] = {
      {CertKind::Valid, true, true, 0},
      {CertKind::UnknownCa, true, true, CURLE_PEER_FAILED_VERIFICATION},
      {CertKind::UnknownCa, false, true, 0},
      {CertKind::Expired, true, true, CURLE_PEER_FAILED_VERIFICATION},
      {CertKind::WrongName, true, true, CURLE_PEER_FAILED_VERIFICATION},
      {CertKind::WrongName, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tls_case(c.kind, c.verifyPeer, c.verifyHost));
    const TlsAnswer answer = get_over_tls(c.kind, c.verifyPeer, c.verifyHost);
    EXPECT_EQ(answer.failure.kind, c.code ? "curl" : "none") << answer.failure.text;
    EXPECT_EQ(answer.failure.code, c.code);
    EXPECT_EQ(answer.requests, c.code ? 0u : 1u);
  }
}

TEST_F(CurlTransport, PinningDecidesBeforeTheRequestIsSentOnEveryConnection) {
  HttpServer tls({.tls = true});
  HttpServer plain;
  tls.route("/", Reply::text(200, "pinned"));
  tls.route("/away", Reply::redirect(302, plain.url("/")));
  plain.route("/", Reply::text(200, "plain"));
  std::vector<std::string> seen;
  bool accept = false;
  pin([&](PCCERT_CONTEXT certificate) {
    seen.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
    return accept;
  });

  const Failure rejected = failure_of([&] { perform(request(HttpMethod::Get, tls.url("/"))); });
  EXPECT_EQ(rejected.kind, "pinning");
  EXPECT_EQ(rejected.code, 12045u);
  EXPECT_EQ(rejected.text, "Server certificate pinning failed.");
  // The server counts the handshake on its own thread.
  EXPECT_TRUE(kq::testing::eventually([&] { return tls.connections() == 1u; })) << "the handshake was made";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], der_of(server_certificate(CertKind::Valid).certificate_pem));

  accept = true;
  const HttpHandlerResult first = perform(request(HttpMethod::Get, tls.url("/")));
  EXPECT_EQ(first.status, 200u);
  // The next request on the same connection is checked again.
  EXPECT_EQ(perform(request(HttpMethod::Get, tls.url("/")), first.hint).status, 200u);
  EXPECT_EQ(seen.size(), 3u);
  // Both came on a later connection: none went out on the rejected one.
  const auto served = tls.requests();
  ASSERT_EQ(served.size(), 2u);
  for (const Request& r : served) EXPECT_NE(r.connection, 1) << "a request line went out on the rejected connection";

  // A redirect off TLS has no certificate to show: it is refused, not followed.
  const Failure downgraded = failure_of([&] { perform(request(HttpMethod::Get, tls.url("/away"))); });
  EXPECT_EQ(downgraded.kind, "pinning");
  EXPECT_TRUE(plain.requests().empty());

  // A callback that throws rejects; over plain http it is never asked.
  pin([&](PCCERT_CONTEXT) -> bool { throw std::runtime_error("no verdict"); });
  EXPECT_EQ(failure_of([&] { perform(request(HttpMethod::Get, tls.url("/"))); }).kind, "pinning");
  pin([&](PCCERT_CONTEXT) -> bool {
    ADD_FAILURE() << "asked over http";
    return false;
  });
  EXPECT_EQ(perform(request(HttpMethod::Get, plain.url("/"))).status, 200u);
}

TEST_F(CurlTransport, CancellingTheRequestOrItsTaskEndsATransferThatWaits) {
  HttpServer server;
  Reply slow;
  slow.generated_size = 1 << 20;
  slow.piece_size = 100;
  slow.pace = std::chrono::milliseconds(200);
  server.route("/slow", slow);
  Reply silent;
  silent.hang = true;
  server.route("/silent", silent);

  for (const char* path : {"/slow", "/silent"}) {
    SCOPED_TRACE(path);
    auto r = request(HttpMethod::Get, server.url(path));
    auto cancellation = std::make_shared<tyk::tasklib::cancellation_base>();
    r->cancellation = cancellation;
    const size_t before = server.requests().size();
    std::thread canceller([&] {
      kq::testing::eventually([&] { return server.requests().size() > before; });
      cancellation->cancel();
    });
    const Failure failure = failure_of([&] { perform(r); });
    canceller.join();
    EXPECT_EQ(failure.kind, "curl");
    EXPECT_TRUE(failure.code == CURLE_ABORTED_BY_CALLBACK || failure.code == CURLE_WRITE_ERROR) << failure.text;
  }

  // The task that runs the transfer is cancelled.
  auto r = request(HttpMethod::Get, server.url("/silent"));
  const size_t before = server.requests().size();
  auto task = tyk::tasklib::make_task("transfer", [&] { perform(r); });
  tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() > before; }));
  task->cancel();
  ASSERT_TRUE(task->wait(tyk::threading::universal_timeout::milliseconds(20000)));
  EXPECT_THROW(task->get(), CurlException);
}

TEST_F(CurlTransport, AHintCarriesTheConnectionToTheNextRequestOnce) {
  HttpServer server;
  server.route("/", Reply::text(200, "again"));
  HttpHandlerResult result = perform(request(HttpMethod::Get, server.url("/")));
  for (int i = 0; i < 3; ++i) result = perform(request(HttpMethod::Get, server.url("/")), result.hint);
  EXPECT_EQ(server.connections(), 1u);
  for (const Request& seen : server.requests()) EXPECT_EQ(seen.connection, 1);

  // A hint serves once: used again, it holds nothing and a fresh handle connects anew.
  const auto spent = result.hint;
  perform(request(HttpMethod::Get, server.url("/")), spent);
  perform(request(HttpMethod::Get, server.url("/")), spent);
  EXPECT_EQ(server.connections(), 2u);
  // Another handler takes the hint over as well.
  CurlMessageHandler other;
  const HttpHandlerResult fresh = perform(request(HttpMethod::Get, server.url("/")));
  other.Perform(request(HttpMethod::Get, server.url("/")), fresh.hint);
  EXPECT_EQ(server.connections(), 3u);
}

TEST_F(CurlTransport, RedirectsAreFollowedUpToTenWhenTheSettingsSaySo) {
  HttpServer server;
  server.route("/final", Reply::text(200, "arrived"));
  for (int i = 1; i <= 11; ++i)
    server.route("/hop" + std::to_string(i), Reply::redirect(302, i == 1 ? "/final" : "/hop" + std::to_string(i - 1)));

  settings->followRedirects = false;
  auto stopped = request(HttpMethod::Get, server.url("/hop1"));
  const HttpHandlerResult first = perform(stopped);
  EXPECT_EQ(first.status, 302u);
  EXPECT_EQ(first.reason, "Found");
  EXPECT_EQ(header(stopped, "Location"), "/final");

  settings->followRedirects = true;
  auto followed = request(HttpMethod::Get, server.url("/hop10"));
  const HttpHandlerResult final = perform(followed);
  EXPECT_EQ(final.status, 200u);
  EXPECT_EQ(final.reason, "OK");
  EXPECT_EQ(header(followed, "Location"), "") << "the map holds the last response's headers";
  EXPECT_EQ(header(followed, "Content-Type"), "text/plain");
  EXPECT_EQ(sink(followed).data, "arrived");

  const Failure tooMany = failure_of([&] { perform(request(HttpMethod::Get, server.url("/hop11"))); });
  EXPECT_EQ(tooMany.kind, "curl");
  EXPECT_EQ(tooMany.code, unsigned(CURLE_TOO_MANY_REDIRECTS));
}

TEST_F(CurlTransport, NamesAreTheMachinesAndAFixedEntryWins) {
  HttpServer server;
  server.route("/", Reply::text(200, "named"));
  dns.add_a("dns.kit.test", "127.0.0.1");
  dns.add_a("fixed.kit.test", "127.0.0.2");  // nothing listens there
  hosts("::1 six.kit.test\r\n");

  EXPECT_EQ(perform(request(HttpMethod::Get, server.url("/", "dns.kit.test"))).status, 200u);
  EXPECT_EQ(server.requests().back().header("Host"), "dns.kit.test:" + std::to_string(server.port()));

  settings->resolveEntries = {{L"FIXED.kit.test", server.port(), L"127.0.0.1"}};
  const size_t queries = dns.queries().size();
  auto fixed = request(HttpMethod::Get, server.url("/", "fixed.kit.test"));
  EXPECT_EQ(perform(fixed).status, 200u);
  EXPECT_EQ(fixed->remoteAddress, L"127.0.0.1");
  EXPECT_EQ(dns.queries().size(), queries) << "the name was not looked up";

  const Failure unknown = failure_of([&] { perform(request(HttpMethod::Get, server.url("/", "nowhere.kit.test"))); });
  EXPECT_EQ(unknown.kind, "curl");
  EXPECT_EQ(unknown.code, unsigned(CURLE_COULDNT_RESOLVE_HOST));

  if (!server.has_ipv6()) GTEST_SKIP() << "the host has no ::1";
  // A name with an IPv6 address only: the IPv4 lookup finds no record at once.
  for (int mode : {0, 2}) {
    settings->ipMode = mode;
    auto six = request(HttpMethod::Get, server.url("/", "six.kit.test"));
    EXPECT_EQ(perform(six).status, 200u) << mode;
    EXPECT_EQ(six->remoteAddress, L"::1");
  }
  settings->ipMode = 1;
  EXPECT_EQ(failure_of([&] { perform(request(HttpMethod::Get, server.url("/", "six.kit.test"))); }).code,
            unsigned(CURLE_COULDNT_RESOLVE_HOST));
}

}  // namespace
