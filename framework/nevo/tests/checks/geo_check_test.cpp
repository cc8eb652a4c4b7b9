// The geolocation check against the test kit's TLS server, trusted through the machine's
// root store.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "checks_fixture.h"
#include "kq/machine/certificates.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "tyk/framework/nevo/geo_check.h"

namespace nevo_test {
namespace {

namespace net = kq::testing::net;

// A reply with the three members, padded to `size` bytes.
std::string geo_reply(size_t size) {
  // The prefix is 60 characters. The padding fills size minus those and the two closing
  // characters, so geo_reply(100) has 38 'x' and is exactly 100 bytes. size must be at least 62,
  // or the size_t subtraction wraps.
  std::string text = R"({"ip":"203.0.113.5","country":"CZ","asnNumber":64500,"pad":")";
  text += std::string(size - text.size() - 2, 'x');
  return text + "\"}";
}

// Every test trusts the kit's test CA through the machine root store and maps the geo host to both
// loopback addresses.
class GeoCheckTest : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    kq::machine::certificates::add_roots(net::test_ca_pem());
    set_setting(L"GeoHost", std::wstring(L"geo.kit.test"));
    set_hosts("127.0.0.1 geo.kit.test\n::1 geo.kit.test\n");
  }
  // Each server has its own port, so the port is set just before a new geo check is made from the
  // settings.
  std::vector<std::string> check(const net::HttpServer& server, const std::vector<ip::addr>& sources) {
    set_setting(L"GeoPort", DWORD(server.port()));
    auto geo = tyk::nevo::geo_check::factory().create(logger_, bxlog::logger_holder());
    return geo->check_geo(sources);
  }
};

TEST_F(GeoCheckTest, KeepsOnlyAcceptedReplies) {
  net::HttpServer server(net::HttpServer::Options{true, net::CertKind::Valid});
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  // 2048 bytes is the largest reply kept; one byte more is refused.
  const Case cases[] = {
      {"2048 bytes", geo_reply(2048), true},
      {"2049 bytes", geo_reply(2049), false},
      {"no asnNumber", R"({"ip":"203.0.113.5","country":"CZ"})", false},
      {"no JSON", "<html>portal</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/v2/info", net::Reply::text(200, c.body));
    // Each source gets the reply text if it is accepted and an empty string if not.
    EXPECT_EQ(check(server, {address("127.0.0.1")}), std::vector<std::string>{c.accepted ? c.body : ""});
  }
  EXPECT_EQ(lines_with("geo_check.translate_response.fail curl [code:23]").size(), 1u);  // the write refused
  EXPECT_EQ(lines_with("geo_check.translate_response.fail not a valid json").size(), 1u);

  // One text per source, in order: a source no interface has gets none.
  server.route("/v2/info", net::Reply::text(200, geo_reply(100)));
  std::vector<ip::addr> sources = {address("192.0.2.1"), address("127.0.0.2")};
  std::vector<std::string> expected = {"", geo_reply(100)};
  if (server.has_ipv6()) {
    sources.insert(sources.begin(), address("::1"));
    expected.insert(expected.begin(), geo_reply(100));
  }
  EXPECT_EQ(check(server, sources), expected);
  // No sources, no texts.
  EXPECT_TRUE(check(server, {}).empty());
  // This covers every check made against this server: each request is a GET of /v2/info without a
  // User-Agent header.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v2/info");
    EXPECT_FALSE(r.has_header("User-Agent"));
  }
}

// With a certificate from a CA the root store lacks, the server records no request and the source
// gets an empty text.
TEST_F(GeoCheckTest, UntrustedServerGivesNothing) {
  net::HttpServer server(net::HttpServer::Options{true, net::CertKind::UnknownCa});
  server.route("/v2/info", net::Reply::text(200, geo_reply(100)));
  EXPECT_EQ(check(server, {address("127.0.0.1")}), std::vector<std::string>{""});
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(GeoCheckTest, DisabledCheckEnds) {
  net::HttpServer server(net::HttpServer::Options{true, net::CertKind::Valid});
  net::Reply hang;
  hang.hang = true;
  server.route("/v2/info", hang);
  // Set here because this test makes the check itself instead of going through check().
  set_setting(L"GeoPort", DWORD(server.port()));
  auto geo = tyk::nevo::geo_check::factory().create(logger_, bxlog::logger_holder());
  auto running = std::async(std::launch::async, [&] { return geo->check_geo({address("127.0.0.1")}); });
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 1; }));
  geo->disable();
  // The call already running ends with geo_disabled rather than a result.
  EXPECT_THROW(running.get(), tyk::nevo::geo_disabled);
  // Once disabled, even a call with no sources throws.
  EXPECT_THROW(geo->check_geo({}), tyk::nevo::geo_disabled);
}

}  // namespace
}  // namespace nevo_test
