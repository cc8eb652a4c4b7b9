// The loopback kit seen through libcurl, in a process of a machine: scripted HTTP, TLS
// against the machine's root store, the proxies, a refusing port and names from the
// kit's DNS server.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"

namespace {

using kq::testing::json;
using namespace kq::testing::net;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

size_t append(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

Fetched fetch(const std::string& url, const std::function<void(CURL*)>& configure = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (configure) configure(curl);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

class NetKit : public kq::testing::MachineTest {
 protected:
  // Adds the kit's test CA to the machine's root store with kqmachine, as a person would.
  void trust_test_ca() const {
    const std::string file = root() + "/test-ca.pem";
    std::ofstream(file) << test_ca_pem();
    std::string output;
    ASSERT_EQ(run_tool("kqmachine cert add-root " + file, &output), 0) << output;
    ASSERT_EQ(output.size(), 41u) << output;  // one SHA-1 thumbprint and a line feed
  }
};

TEST_F(NetKit, ScriptedRepliesAndRecordedRequests) {
  HttpServer server;
  Reply chunked = Reply::text(200, std::string(40000, 'c'));
  chunked.chunked = true;
  chunked.piece_size = 7000;
  chunked.headers.emplace_back("X-Twice", "a");
  chunked.headers.emplace_back("X-Twice", "b");
  server.route("/chunked", chunked);
  Reply big;
  big.generated_size = 3 * 1024 * 1024 + 5;
  server.route("/big", big);
  server.route("/range", [](const Request& r) { return serve_bytes(r, "0123456789"); });
  server.route("/moved", Reply::redirect(302, "/range"));

  Fetched a = fetch(server.url("/chunked"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(40000, 'c'));
  EXPECT_NE(a.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(a.headers.find("X-Twice: a\r\nX-Twice: b\r\n"), std::string::npos);

  Fetched b = fetch(server.url("/big"));
  ASSERT_EQ(b.body.size(), big.generated_size);
  EXPECT_EQ(b.body[123456], pattern_byte(123456));

  Fetched c = fetch(server.url("/range"), [](CURL* h) { curl_easy_setopt(h, CURLOPT_RANGE, "4-"); });
  EXPECT_EQ(c.status, 206);
  EXPECT_EQ(c.body, "456789");
  EXPECT_NE(c.headers.find("Content-Range: bytes 4-9/10"), std::string::npos);

  Fetched d = fetch(server.url("/moved"), [](CURL* h) { curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L); });
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "0123456789");
  EXPECT_EQ(fetch(server.url("/elsewhere")).status, 404);

  Fetched e = fetch(server.url("/post?x=1"), [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "payload");
    static curl_slist* headers = curl_slist_append(nullptr, "X-Case: Mixed");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  });
  const std::vector<Request> seen = server.requests();
  ASSERT_EQ(seen.size(), 7u);
  const Request& post = seen.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/post?x=1");
  EXPECT_EQ(post.path(), "/post");
  EXPECT_EQ(post.body, "payload");
  EXPECT_EQ(post.header("x-case"), "Mixed");
  EXPECT_NE(post.raw_headers.find("X-Case: Mixed\r\n"), std::string::npos) << post.raw_headers;
  // The redirect was followed on the same connection; each fetch had its own.
  EXPECT_EQ(seen[3].connection, seen[4].connection);
  EXPECT_EQ(server.connections(), 6u);
}

TEST_F(NetKit, TlsCertificatesAreJudgedByTheMachinesRootStore) {
  HttpServer valid({.tls = true});
  EXPECT_EQ(fetch(valid.url("/")).code, CURLE_PEER_FAILED_VERIFICATION) << "the test CA is not trusted yet";
  trust_test_ca();
  struct Case {
    CertKind kind;
    const char* host;
    CURLcode code;
  };
  const Case cases[] = {
      {CertKind::Valid, "127.0.0.1", CURLE_OK},
      {CertKind::Valid, "localhost", CURLE_OK},
      {CertKind::UnknownCa, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
      {CertKind::WrongName, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
      {CertKind::Expired, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    HttpServer server({.tls = true, .certificate = c.kind});
    server.route("/", Reply::text(200, "secure"));
    Fetched f = fetch(server.url("/", c.host));
    EXPECT_EQ(f.code, c.code) << static_cast<int>(c.kind) << " " << c.host;
    if (c.code == CURLE_OK) {
      EXPECT_EQ(f.body, "secure");
    }
  }
}

TEST_F(NetKit, ForwardProxyRelaysTunnelsAndChecksItsLogin) {
  trust_test_ca();
  HttpServer plain;
  plain.route("/x", Reply::text(200, "via proxy"));
  HttpServer secure({.tls = true});
  secure.route("/y", Reply::text(200, "via tunnel"));
  ForwardProxy proxy({.user = "u", .password = "p"});
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto through = [&](bool login) {
    return [&, login](CURL* h) {
      curl_easy_setopt(h, CURLOPT_PROXY, at.c_str());
      if (login) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, "u:p");
    };
  };
  Fetched relayed = fetch(plain.url("/x"), through(true));
  EXPECT_EQ(relayed.body, "via proxy");
  Fetched tunnelled = fetch(secure.url("/y"), through(true));
  EXPECT_EQ(tunnelled.body, "via tunnel");
  EXPECT_EQ(fetch(plain.url("/x"), through(false)).status, 407);
  EXPECT_NE(fetch(secure.url("/y"), through(false)).code, CURLE_OK);

  const auto records = proxy.requests();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].target, plain.url("/x"));
  EXPECT_EQ(records[0].proxy_authorization, "Basic dTpw");
  EXPECT_EQ(records[1].method, "CONNECT");
  EXPECT_EQ(records[1].target, "127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(records[1].status, 200);
  EXPECT_EQ(records[2].status, 407);
  EXPECT_EQ(records[3].status, 407);
  EXPECT_EQ(plain.requests().at(0).target, "/x") << "the target sees the origin form";

  // A refusing proxy answers CONNECT itself and relays plain requests as before.
  ForwardProxy::Options refusal;
  refusal.refuse_tunnels = 403;
  ForwardProxy refusing(refusal);
  const std::string refusing_at = "http://127.0.0.1:" + std::to_string(refusing.port());
  const auto via_refusing = [&](CURL* h) { curl_easy_setopt(h, CURLOPT_PROXY, refusing_at.c_str()); };
  EXPECT_EQ(fetch(plain.url("/x"), via_refusing).body, "via proxy");
  Fetched refused = fetch(secure.url("/y"), via_refusing);
  EXPECT_NE(refused.code, CURLE_OK);
  EXPECT_EQ(refusing.requests().back().status, 403);
  EXPECT_EQ(refusing.requests().back().method, "CONNECT");
  EXPECT_EQ(secure.requests().size(), 1u) << "the refused tunnel reached no server";
}

TEST_F(NetKit, Socks4ProxyAndARefusingPort) {
  HttpServer server;
  server.route("/s", Reply::text(200, "via socks"));
  Socks4Proxy socks;
  const std::string at = "socks4://127.0.0.1:" + std::to_string(socks.port());
  auto through = [&](CURL* h) { curl_easy_setopt(h, CURLOPT_PROXY, at.c_str()); };
  EXPECT_EQ(fetch(server.url("/s"), through).body, "via socks");
  // A target off loopback is refused without being contacted.
  EXPECT_NE(fetch("http://192.0.2.1:80/", through).code, CURLE_OK);
  const auto records = socks.requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, "127.0.0.1");
  EXPECT_EQ(records[0].port, server.port());
  EXPECT_TRUE(records[0].granted);
  EXPECT_EQ(records[1].address, "192.0.2.1");
  EXPECT_FALSE(records[1].granted);

  RefusingPort refusing;
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(refusing.port()) + "/").code, CURLE_COULDNT_CONNECT);
}

class NetKitNames : public NetKit {
 protected:
  DnsServer dns;
  Json::Value image_overrides() const override {
    return json(R"({"network": {"dns_servers": [")" + dns.address() + R"("]}})");
  }
};

TEST_F(NetKitNames, LibcurlFindsTheKitsServersByTheMachinesNames) {
  HttpServer server;
  server.route("/", Reply::text(200, "named"));
  dns.add_a("www.kit.test", "127.0.0.1");
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 files.kit.test\r\n");
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(fetch("http://www.kit.test:" + port + "/").body, "named");
  EXPECT_EQ(fetch("http://files.kit.test:" + port + "/").body, "named");
  EXPECT_EQ(fetch("http://nowhere.kit.test:" + port + "/").code, CURLE_COULDNT_RESOLVE_HOST);
  std::vector<std::string> asked;
  for (const auto& q : dns.queries()) asked.push_back(q.name);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "www.kit.test"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "files.kit.test"), asked.end()) << "the hosts file answered";
  EXPECT_EQ(server.requests().at(0).header("Host"), "www.kit.test:" + port);
}

}  // namespace
