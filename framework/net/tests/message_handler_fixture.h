// What the transports' tests share: a transport on the loopback machine with the test's
// settings and proxy, requests that keep their answer in a StringSink, what a call throws,
// by kind, and a GET from a TLS server with the certificate a case names.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "curl_transport_fixture.h"
#include "exceptions/exceptions.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/test_ca.h"
#include "net/curl_message_handler.h"
#include "net/http_message_handler.h"
#include "net/http_request.h"
#include "net/winhttp_message_handler.h"
#include "tasklib/cancellation.h"

namespace message_handler_test {

// What a call throws, by kind.
struct Failure {
  std::string kind;  // "none", "curl", "winhttp", "pinning", "error", "canceled"
  unsigned code = 0;
  std::string text;
};

// A transport's own exception: its kind, and the code it keeps itself (which must be the
// base's code()).
inline const char* own_kind(const tyk::net::CurlException&) { return "curl"; }
inline unsigned own_code(const tyk::net::CurlException& e) { return static_cast<unsigned>(e.curlCode()); }
inline const char* own_kind(const tyk::net::WinHttpException&) { return "winhttp"; }
inline unsigned own_code(const tyk::net::WinHttpException& e) { return e.winHttpError(); }

// A transport that fails with `Own`, made by make_handler() once the machine stands and
// given the test's settings and proxy.
template <class Own>
class TransportTest : public curl_transport_test::CurlMachineTest {
 protected:
  using Failure = message_handler_test::Failure;

  void SetUp() override {
    CurlMachineTest::SetUp();
    handler = make_handler();
    handler->SetSettings(settings);
    handler->SetProxy(proxy);
  }
  virtual std::shared_ptr<tyk::net::HttpMessageHandler> make_handler() = 0;

  // Runs `call` and sorts what it throws.
  template <class F>
  static Failure failure_of(F call) {
    try {
      call();
    } catch (const Own& e) {
      EXPECT_EQ(own_code(e), e.code());
      return {own_kind(e), e.code(), e.what()};
    } catch (const tyk::net::CertificatePinningFailed& e) {
      return {"pinning", e.code(), e.what()};
    } catch (const tyk::exceptions::error& e) {
      return {"error", e.code(), e.what()};
    } catch (const tyk::tasklib::canceled_exception&) {
      return {"canceled", 0, ""};
    }
    return {"none", 0, ""};
  }

  // A request with header maps and a sink.
  std::shared_ptr<tyk::net::HttpRequest> request(tyk::net::HttpMethod method, const std::string& url) const {
    return curl_transport_test::make_request(method, url);
  }
  static curl_transport_test::StringSink& sink(const std::shared_ptr<tyk::net::HttpRequest>& r) {
    return static_cast<curl_transport_test::StringSink&>(*r->responseBody);
  }
  tyk::net::HttpHandlerResult perform(const std::shared_ptr<tyk::net::HttpRequest>& r,
                                      const std::shared_ptr<tyk::net::HttpMessageHandlerHint>& hint = {}) {
    return handler->Perform(r, hint);
  }
  void pin(std::function<bool(PCCERT_CONTEXT)> callback) {
    handler->SetPinningCallback(std::make_shared<tyk::net::CertificatePinningCallback>(std::move(callback)));
  }

  // What a GET of "/" gets from a TLS server that shows a `kind` certificate and answers
  // "secret", with the certificate checks given.
  struct TlsAnswer {
    Failure failure;
    std::string body;     // what the sink kept
    size_t requests = 0;  // how many reached the server
  };
  TlsAnswer get_over_tls(kq::testing::net::CertKind kind, bool verifyPeer, bool verifyHost) {
    kq::testing::net::HttpServer server({.tls = true, .certificate = kind});
    server.route("/", kq::testing::net::Reply::text(200, "secret"));
    settings->verifyPeer = verifyPeer;
    settings->verifyHost = verifyHost;
    auto r = request(tyk::net::HttpMethod::Get, server.url("/"));
    const Failure failure = failure_of([&] { perform(r); });
    return {failure, sink(r).data, server.requests().size()};
  }
  // The trace of such a case.
  static std::string tls_case(kq::testing::net::CertKind kind, bool verifyPeer, bool verifyHost) {
    return std::to_string(static_cast<int>(kind)) + (verifyPeer ? " peer" : "") + (verifyHost ? " host" : "");
  }

  std::shared_ptr<tyk::net::HttpSettings> settings = std::make_shared<tyk::net::HttpSettings>();
  std::shared_ptr<tyk::net::ProxySettings> proxy = std::make_shared<tyk::net::ProxySettings>();
  std::shared_ptr<tyk::net::HttpMessageHandler> handler;
};

}  // namespace message_handler_test
