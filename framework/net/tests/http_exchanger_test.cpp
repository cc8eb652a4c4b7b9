#include "net/http_exchanger.h"

#include <gtest/gtest.h>

#include <atomic>

#include "curl_transport_fixture.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"

namespace {

using namespace com::zentu::httpexchanger;
using namespace kq::testing::net;

struct Failure {
  unsigned code = 0;  // 0: none
  std::string text;
};

template <class F>
Failure failure_of(F f) {
  try {
    f();
  } catch (const exceptions::detail::base& e) {
    return {e.code(), e.what()};
  }
  return {};
}

constexpr unsigned kInvalidParameter = 0x10000001, kConnectionFailed = 0x10000003, kCertificate = 0x10000004,
                   kCanceled = 0x10000006;

class Exchanger : public curl_transport_test::CurlMachineTest {};

TEST_F(Exchanger, ReturnsTheBodyWithHeadersByLowerCaseNameAndAnyStatus) {
  HttpServer server;
  Reply reply = Reply::text(200, "the list");
  reply.headers.emplace_back("Date", "Mon, 01 Jan 2024 12:34:56 GMT");
  reply.headers.emplace_back("X-Repeated", "first");
  reply.headers.emplace_back("x-REPEATED", " \tlast \t");
  server.route("/base/list", reply);
  HttpExchanger exchanger(server.url("/base"), 30, nullptr);
  EXPECT_EQ(exchanger.Perform("/list?x=1"), "the list");
  EXPECT_EQ(server.requests().back().target, "/base/list?x=1");
  EXPECT_EQ(exchanger.GetStatus(), 200);
  EXPECT_EQ(exchanger.GetLastResult(), 0);
  const auto& headers = exchanger.GetResponseHeaders();
  EXPECT_EQ(headers.at("content-type"), "text/plain");
  EXPECT_EQ(headers.at("date"), "Mon, 01 Jan 2024 12:34:56 GMT");
  EXPECT_EQ(headers.at("x-repeated"), "last");
  EXPECT_EQ(headers.count("Content-Type"), 0u);

  // A status of failure is a result; the handle and its connection serve again.
  EXPECT_EQ(exchanger.Perform("/missing"), "not found");
  EXPECT_EQ(exchanger.GetStatus(), 404);
  EXPECT_EQ(exchanger.GetLastResult(), 0);
  EXPECT_EQ(exchanger.GetResponseHeaders().count("date"), 0u) << "the last response's headers only";
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Exchanger, AnEmptyBaseUrlIsRefusedOnceAndThenFailsInTheLibrary) {
  HttpExchanger exchanger("", 30, nullptr);
  EXPECT_EQ(failure_of([&] { exchanger.Perform(); }).code, kInvalidParameter);
  EXPECT_EQ(failure_of([&] { exchanger.Perform(); }).code, kConnectionFailed);
  EXPECT_EQ(exchanger.GetLastResult(), CURLE_URL_MALFORMAT);
}

TEST_F(Exchanger, ACancellationCallbackIsAskedThroughoutTheTransfer) {
  HttpServer server;
  server.route("/", Reply::text(200, "through the loop"));
  Reply silent;
  silent.hang = true;
  server.route("/silent", silent);

  HttpExchanger at_once(server.url("/"), 30, nullptr);
  at_once.SetCancelCallback([] { return true; });
  EXPECT_EQ(failure_of([&] { at_once.Perform(); }).code, kCanceled);
  EXPECT_EQ(server.connections(), 0u);

  HttpExchanger never(server.url("/"), 30, nullptr);
  int asked = 0;
  never.SetCancelCallback([&] { return ++asked < 0; });
  EXPECT_EQ(never.Perform(), "through the loop");
  EXPECT_GT(asked, 0);

  HttpExchanger later(server.url("/silent"), 0, nullptr);
  later.SetCancelCallback([&] { return !server.requests().empty() && server.requests().back().path() == "/silent"; });
  EXPECT_EQ(failure_of([&] { later.Perform(); }).code, kCanceled);
}

TEST_F(Exchanger, FailuresOfCertificateAndConnectionAreTold) {
  HttpServer untrusted({.tls = true, .certificate = CertKind::UnknownCa});
  HttpExchanger tls(untrusted.url("/"), 30, nullptr);
  EXPECT_EQ(failure_of([&] { tls.Perform(); }).code, kCertificate);
  EXPECT_EQ(tls.GetLastResult(), CURLE_PEER_FAILED_VERIFICATION);

  RefusingPort refusing;
  HttpExchanger refused("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", 30, nullptr);
  const Failure failure = failure_of([&] { refused.Perform(); });
  EXPECT_EQ(failure.code, kConnectionFailed);
  const std::string lead = "HTTP request failed. CURL code: 7, HTTP status code: 0\nCommunication log:\n";
  ASSERT_EQ(failure.text.substr(0, lead.size()), lead);
  std::string lines;
  for (const std::string& line : refused.GetCommunicationLog()) lines += line + "\n";
  EXPECT_EQ(failure.text.substr(lead.size()), lines);
  ASSERT_FALSE(refused.GetCommunicationLog().empty());
  EXPECT_EQ(refused.GetCommunicationLog().front().rfind("== Info: ", 0), 0u);
}

TEST_F(Exchanger, TheLogOfAProxyThatDropsTheRequestHoldsNoCredential) {
  HttpServer server;
  ForwardProxy dropping({.user = "user", .password = "secret", .drop = true});
  ProxyInfo proxy;
  proxy.enabled = true;
  proxy.host = "127.0.0.1";
  proxy.port = dropping.port();
  proxy.type = CURLPROXY_HTTP;
  proxy.authenticate = true;
  proxy.authScheme = CURLAUTH_BASIC;
  proxy.credentials = "user:secret";
  HttpExchanger exchanger(server.url("/"), 30, &proxy);
  const Failure failure = failure_of([&] { exchanger.Perform(); });
  EXPECT_EQ(failure.code, kConnectionFailed);
  EXPECT_EQ(exchanger.GetLastResult(), CURLE_GOT_NOTHING);
  ASSERT_EQ(dropping.requests().size(), 1u);
  EXPECT_EQ(dropping.requests()[0].proxy_authorization, "Basic dXNlcjpzZWNyZXQ=") << "the login went to the proxy";
  EXPECT_NE(failure.text.find("=> Send header: GET " + server.url("/") + " HTTP/1.1"), std::string::npos);
  EXPECT_NE(failure.text.find("Proxy-Authorization: <redacted>"), std::string::npos) << failure.text;
  EXPECT_EQ(failure.text.find("dXNlcjpzZWNyZXQ="), std::string::npos);

  // Without the proxy the same object goes direct.
  proxy.enabled = false;
  server.route("/", Reply::text(200, "direct"));
  EXPECT_EQ(exchanger.Perform(), "direct");
  EXPECT_EQ(dropping.requests().size(), 1u);
}

TEST_F(Exchanger, ANameWithAnIPv6AddressOnlyIsReachedOnTheSecondAttempt) {
  HttpServer server;
  if (!server.has_ipv6()) GTEST_SKIP() << "the host has no ::1";
  server.route("/", Reply::text(200, "six"));
  hosts("::1 six.kit.test\r\n");
  HttpExchanger exchanger(server.url("/", "six.kit.test"), 30, nullptr);
  EXPECT_EQ(exchanger.Perform(), "six");
}

}  // namespace
