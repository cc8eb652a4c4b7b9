// The exchange against the loopback HTTPS server: what goes out, what comes back from
// each kind of answer, how many attempts the server sees, and the debug copies.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <kq_clock.h>
#include <sddl.h>
#include <windows.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kelvaransync/buffer_streams.h"
#include "kelvaransync/config_exchange.h"
#include "kelvaransync/transports.h"
#include "kelvaransync_fixture.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"
#include "kq/testing/settled.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "utils/accounts.h"
#include "utils/string_conv.h"

namespace {

using kelvaransync_test::KelvaranTest;
using kq::testing::net::Reply;
using tyk::kelvaransync::ConfigExchange;
using tyk::kelvaransync::DownloadedConfig;

// Every exchange names this file. Its base name appears in the success line, and the debug copies
// are written beside it with suffixes appended.
constexpr wchar_t kConfig[] = L"C:\\data\\config.def";

// The attempt's own transport, keeping a copy of each request's header map.
class RecordingTransport : public tyk::net::HttpMessageHandler {
 public:
  RecordingTransport(std::vector<tyk::net::HttpHeaders>* seen, int attempt)
      : seen_(seen), inner_(tyk::kelvaransync::MakeTransport(attempt)) {}
  tyk::net::HttpHandlerResult Perform(const std::shared_ptr<tyk::net::HttpRequest>& request,
                                      const std::shared_ptr<tyk::net::HttpMessageHandlerHint>& hint) override {
    // The headers are copied before the inner transport adds any of its own, so the record shows
    // what the exchange set.
    seen_->push_back(*request->headers);
    // The exchange configures the wrapper it was handed, so its proxy and settings are passed on
    // to the inner transport before each request.
    inner_->SetProxy(GetProxy());
    inner_->SetSettings(GetSettings());
    return inner_->Perform(request, hint);
  }

 private:
  std::vector<tyk::net::HttpHeaders>* seen_;
  std::unique_ptr<tyk::net::HttpMessageHandler> inner_;
};

// A transport that fails every time with the code it is given.
class FailingTransport : public tyk::net::HttpMessageHandler {
 public:
  // calls is the test's counter, raised on each attempt before the throw.
  explicit FailingTransport(unsigned code, int* calls) : code_(code), calls_(calls) {}
  tyk::net::HttpHandlerResult Perform(const std::shared_ptr<tyk::net::HttpRequest>&,
                                      const std::shared_ptr<tyk::net::HttpMessageHandlerHint>&) override {
    ++*calls_;
    throw tyk::exceptions::error(code_, "the transport gave up");
  }

 private:
  unsigned code_;
  int* calls_;
};

// What the caller had before: an exchange that must not touch it leaves these.
DownloadedConfig before() {
  // Every field holds a distinct non-default value, so any field the exchange writes shows up as a
  // difference.
  DownloadedConfig out;
  out.ttl = 1;
  out.spread = 2;
  out.version = L"v0";
  out.id = L"i0";
  out.name = L"n0";
  out.abTests = L"ab0";
  out.file = {'o', 'l', 'd'};
  return out;
}

// A message whose Base64 holds "+", "/" and "=": field 23 with the bytes FB FF.
com::zentu::ipm::ClientParameters awkward_message() {
  com::zentu::ipm::ClientParameters message;
  // Serialized, this gives the bytes the .gp copy expects, BA 01 02 FB FF. Their Base64 "ugEC+/8="
  // is sent percent-encoded as "ugEC%2B%2F8%3D".
  message.set_licensenumber(std::string("\xFB\xFF", 2));
  return message;
}

class ExchangeTest : public KelvaranTest {
 protected:
  void SetUp() override {
    KelvaranTest::SetUp();
    // Every test of this fixture writes beside kConfig, so its folder is made first.
    ASSERT_TRUE(CreateDirectoryW(L"C:\\data", nullptr));
  }
  // "localhost:<port>", with the host name left for the exchange to resolve.
  std::wstring server_field() const { return L"localhost:" + std::to_wstring(server.port()); }
  ConfigExchange recording(std::shared_ptr<const tyk::http::ProxySettings> proxy = nullptr) {
    // Each attempt's transport is wrapped so that its headers land in this fixture's list; the
    // proxy defaults to none.
    return ConfigExchange(kConfig, std::move(proxy),
                          [this](int attempt) { return std::make_unique<RecordingTransport>(&headers, attempt); });
  }
  std::vector<std::string> bodies() const {
    // The bodies come in the order the server received them, across all exchanges of a test.
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.body);
    return out;
  }

  kq::testing::net::HttpServer server{kq::testing::net::HttpServer::Options{true}};
  std::vector<tyk::net::HttpHeaders> headers;
};

TEST_F(ExchangeTest, WhatGoesOut) {
  server.route("/", Reply::text(200, "file"));
  DownloadedConfig out;

  // An empty message serializes to nothing, so the body is "data=" with an empty value. Given URL
  // parameters are sent as they stand, with no data field.
  ASSERT_EQ(recording().DownloadConfig(server_field(), out, com::zentu::ipm::ClientParameters(), ""), 1);
  ASSERT_EQ(recording().DownloadConfig(server_field(), out, awkward_message(), ""), 1);
  ASSERT_EQ(recording().DownloadConfig(server_field(), out, awkward_message(), "a=1&b=%2F"), 1);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"data=", "data=ugEC%2B%2F8%3D", "a=1&b=%2F"}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  }
  // There is one header map per exchange, since each got a 200 at its first attempt. The two
  // client-parameter exchanges set Host to the host name and port, because they connect to a
  // resolved address. The URL-parameter exchange sets only Content-Type.
  ASSERT_EQ(headers.size(), 3u);
  const std::string host = to_narrow(server_field());
  const std::vector<tyk::net::HttpHeaders> expected{
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", host}},
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", host}},
      {{"Content-Type", "application/x-www-form-urlencoded"}},
  };
  EXPECT_EQ(headers, expected);
}

TEST_F(ExchangeTest, WhatEachAnswerGives) {
  struct Case {
    const char* label;
    Reply reply;
    // 1 for each 200, 3 for a 503 or any 4xx, 2 for 500 and 502.
    int32_t result;
    int32_t ttl, spread;  // 0, 0: untouched
    bool delivered;
  } cases[] = {
      {"200 with every header",
       {200, "", {{"TTL", "120"}, {"TTL-Spread", "0"}, {"Config-Id", "77"}, {"Config-Name", "Spring"},
                  {"Config-Version", "12"}, {"AB-Tests", "t1=a;t2=b"}}, "signed file"},
       1, 120, 0, true},
      {"200 at the lower bounds", {200, "", {{"TTL", "60"}, {"TTL-Spread", "86400"}}, "f"}, 1, 60, 86400, true},
      {"200 below and above", {200, "", {{"TTL", "59"}, {"TTL-Spread", "-1"}}, "f"}, 1, 86400, 43200, true},
      {"200 above the upper bound", {200, "", {{"TTL", "86401"}, {"TTL-Spread", "86401"}}, "f"}, 1, 86400, 43200, true},
      {"200 not a number", {200, "", {{"ttl", "abc"}}, "f"}, 1, 86400, 43200, true},
      {"200 beyond 32 bits", {200, "", {{"TTL", "4294967356"}, {"TTL-Spread", "4294967296"}}, "f"}, 1, 86400, 43200,
       true},
      {"200 without headers", {200, "", {}, ""}, 1, 86400, 43200, true},
      {"503 Retry-After 120", {503, "", {{"Retry-After", "120"}}, "busy"}, 3, 120, 15, false},
      {"503 alone", {503, "", {}, ""}, 3, 86400, 10800, false},
      {"400", {400, "", {{"TTL", "120"}}, ""}, 3, 0, 0, false},
      {"404", {404, "", {}, ""}, 3, 0, 0, false},
      {"499", {499, "", {}, ""}, 3, 0, 0, false},
      {"500", {500, "", {{"TTL", "120"}}, ""}, 2, 0, 0, false},
      {"502", {502, "", {}, ""}, 2, 0, 0, false},
  };
  // With a 200, TTL is kept only within 60..86400 and spread within 0..86400; the out-of-range
  // cases get 86400 and 43200. 4294967356 is 2^32 + 60 and 4294967296 is 2^32; cut to 32 bits they
  // would give the valid 60 and 0, so the defaults show full-width parsing. A 503 also sets both
  // values: 120 and 15 with Retry-After 120, else 86400 and 10800.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.route("/", c.reply);
    // Each case starts from before(), so an untouched field equals its value there.
    DownloadedConfig out = before();
    EXPECT_EQ(recording().DownloadWithUrlParams(server_field(), out, "x=1"), c.result);
    const DownloadedConfig old = before();
    EXPECT_EQ(out.ttl, c.ttl ? c.ttl : old.ttl);
    // The spread check keys on c.ttl, not c.spread, because the first case expects a real spread
    // of 0.
    EXPECT_EQ(out.spread, c.ttl ? c.spread : old.spread);
    if (c.delivered) {
      // Only the first case sends all six headers. The other delivered cases must leave id, name,
      // version and A/B tests empty: overwritten, not kept from before().
      const bool full = c.reply.headers.size() == 6;
      EXPECT_EQ(out.id, full ? L"77" : L"");
      EXPECT_EQ(out.name, full ? L"Spring" : L"");
      EXPECT_EQ(out.version, full ? L"12" : L"");
      EXPECT_EQ(out.abTests, full ? L"t1=a;t2=b" : L"");
      EXPECT_EQ(std::string(out.file.begin(), out.file.end()), c.reply.body);
    } else {
      EXPECT_EQ(out.version, old.version);
      EXPECT_EQ(out.id, old.id);
      EXPECT_EQ(out.name, old.name);
      EXPECT_EQ(out.abTests, old.abTests);
      EXPECT_EQ(out.file, old.file);
    }
  }
  // Seven cases answer 200, and each logs one success line naming the file by its base name.
  EXPECT_EQ(count_logged("2 kelvsync: Download of config file config.def from " + to_narrow(server_field()) +
                         " succeeded."),
            7u);
}

TEST_F(ExchangeTest, AttemptsAsTheServerCountsThem) {
  server.route("/", Reply::text(500, ""));
  DownloadedConfig out;
  // The URL-parameters variant does not resolve the host, so its single exchange is just the two
  // attempts.
  EXPECT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithUrlParams(server_field(), out, "x=1"), 2);
  EXPECT_EQ(server.requests().size(), 2u) << "attempts 0 and 2 without a proxy";

  // localhost is 127.0.0.1 and ::1: one exchange for each, both to the host name.
  EXPECT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithClientParameters(server_field(), out, awkward_message()), 2);
  // Two attempts for each of the two addresses add four requests to the earlier two.
  ASSERT_EQ(server.requests().size(), 6u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Host"), to_narrow(server_field()));
  for (const char* address : {"127.0.0.1", "::1"})
    EXPECT_EQ(count_logged(std::string("2 kelvsync: Trying server IP address '") + address + "'"), 1u) << address;

  // A 500 first and a 200 then: the second attempt ends the exchange.
  int asked = 0;
  // The handler counts requests: the first gets 500, every later one 200.
  server.route("/", [&asked](const kq::testing::net::Request&) { return Reply::text(++asked == 1 ? 500 : 200, "f"); });
  EXPECT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithClientParameters(server_field(), out, awkward_message()), 1);
  EXPECT_EQ(asked, 2) << "the first address's second attempt succeeded; the second address is not tried";
}

TEST_F(ExchangeTest, AnExplicitProxyTakesTheFirstAttempt) {
  kq::testing::net::ForwardProxy proxy;
  auto settings = std::make_shared<tyk::http::ProxySettings>();
  settings->proxyType = 2;
  settings->host = "127.0.0.1";
  settings->port = proxy.port();
  server.route("/", Reply::text(500, ""));
  DownloadedConfig out;
  // With an explicit proxy the server sees three attempts. The first is tunnelled through the
  // proxy with CONNECT, since the server speaks HTTPS.
  EXPECT_EQ(ConfigExchange(kConfig, settings).DownloadWithUrlParams(server_field(), out, "x=1"), 2);
  EXPECT_EQ(server.requests().size(), 3u);
  ASSERT_EQ(proxy.requests().size(), 1u) << "only the first attempt goes through the proxy";
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(server.requests()[0].connection, 1);

  // A proxy record of type 0, or without a host, is no explicit proxy.
  for (auto [type, host] : {std::pair{0, "127.0.0.1"}, std::pair{2, ""}}) {
    settings->proxyType = type;
    settings->host = host;
    // Neither setting counts as a proxy, so each exchange makes the two direct attempts.
    EXPECT_EQ(ConfigExchange(kConfig, settings).DownloadWithUrlParams(server_field(), out, "x=1"), 2);
  }
  // The two extra exchanges of two attempts each bring the server to seven requests and leave the
  // proxy at one.
  EXPECT_EQ(server.requests().size(), 7u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ExchangeTest, ATransportFailureIsNoAnswerWhateverItsCode) {
  int calls = 0;
  // Every attempt's transport throws error 404, so the server is never reached.
  ConfigExchange failing(kConfig, nullptr, [&calls](int) { return std::make_unique<FailingTransport>(404, &calls); });
  DownloadedConfig out = before();
  // A thrown transport error gives 2, as for no answer, not the 3 of a server's own 404. Both
  // attempts are made, and nothing in out changes.
  EXPECT_EQ(failing.DownloadWithUrlParams(server_field(), out, "x=1"), 2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.ttl, 1);
  EXPECT_EQ(out.file, before().file);
  // Each attempt logs the transport's message at level 7. The exchange logs the last code once, in
  // decimal and hex.
  EXPECT_EQ(count_logged("7 kelvsync: the transport gave up"), 2u);
  EXPECT_EQ(count_logged("5 kelvsync: Error in downloading config file from " + to_narrow(server_field()) +
                         ", error code 404 (0x194)"),
            1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ExchangeTest, AnAnswerIsTakenUpToTheBoundAndRefusedBeyondIt) {
  constexpr uint64_t kBound = tyk::kelvaransync::kMaxAnswerSize;
  struct Case {
    const char* what;
    bool curl;      // every attempt through libcurl, else WinHTTP first
    bool chunked;   // else the size is announced
    uint64_t size;
  } cases[] = {
      {"WinHTTP, announced, at the bound", false, false, kBound},
      {"WinHTTP, announced, one byte over", false, false, kBound + 1},
      {"WinHTTP, chunked, at the bound", false, true, kBound},
      {"WinHTTP, chunked, one byte over", false, true, kBound + 1},
      {"libcurl, announced, at the bound", true, false, kBound},
      {"libcurl, announced, one byte over", true, false, kBound + 1},
      {"libcurl, chunked, at the bound", true, true, kBound},
      {"libcurl, chunked, one byte over", true, true, kBound + 1},
  };
  const std::string refused = "5 kelvsync: Answer of " + to_narrow(server_field()) + " refused: larger than 16777216 bytes";
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply;
    reply.generated_size = c.size;
    reply.chunked = c.chunked;
    // The answer comes in 65536-byte pieces, either with its size announced or chunked.
    reply.piece_size = 65536;
    server.route("/", reply);
    const size_t asked = server.requests().size();
    ConfigExchange exchange = c.curl ? ConfigExchange(kConfig, nullptr,
                                                      [](int) { return tyk::kelvaransync::MakeTransport(2); })
                                     : ConfigExchange(kConfig, nullptr);
    DownloadedConfig out = before();
    // Both addresses of localhost would be asked in turn: a refusal ends the download.
    const int32_t result = exchange.DownloadWithClientParameters(server_field(), out, awkward_message());
    // A refusal ends the whole download with no further attempt or second address, and the
    // delivered cases succeed at the first try, so every case adds exactly one request.
    EXPECT_EQ(server.requests().size(), asked + 1) << "one request, no further attempt or address";
    if (c.size <= kBound) {
      EXPECT_EQ(result, 1);
      ASSERT_EQ(out.file.size(), c.size);
      // Matching the last byte against the server's pattern catches a truncated or shifted answer.
      // Capacity equal to size shows a single exact allocation.
      EXPECT_EQ(out.file[c.size - 1], static_cast<uint8_t>(kq::testing::net::pattern_byte(c.size - 1)));
      EXPECT_EQ(out.file.capacity(), c.size) << "read back whole, once";
    } else {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(out.file, before().file);
      EXPECT_EQ(out.ttl, before().ttl);
      EXPECT_EQ(count_logged(refused), ++refusals);
    }
  }
  // A refusal is logged at level 5 only; no line at level 7, the transport-failure level seen
  // earlier, may appear in this test.
  for (const std::string& line : logged()) EXPECT_NE(line.rfind("7 ", 0), 0u) << "no transport failure line: " << line;
}

// A server that sends its answer a byte a second holds an exchange until the deadline and
// no longer, whichever transport it meets: the attempt under way ends there, no further
// attempt is made, and the answer counts as none. The deadline's timer follows the
// machine's clock, which the test moves.
TEST_F(ExchangeTest, AnAnswerADripAtATimeEndsAtTheDeadlineOnEitherTransport) {
  constexpr DWORD kDeadline = tyk::kelvaransync::kExchangeDeadlineMs;
  ASSERT_EQ(kDeadline, 60000u) << "the README states it";
  // 1841 bytes at one a second would take over 30 minutes, far past the 60 s deadline.
  Reply reply = Reply::text(200, std::string(1841, 'x'));
  reply.piece_size = 1;
  reply.pace = std::chrono::milliseconds(1000);
  server.route("/", reply);
  const std::string ended = "5 kelvsync: Exchange with " + to_narrow(server_field()) + " ended at its deadline of 60 s";
  struct Case {
    const char* what;
    int transport;  // of MakeTransport, for every attempt
  } cases[] = {{"WinHTTP", 0}, {"libcurl", 2}};
  size_t endings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked = server.requests().size();
    const ConfigExchange exchange(kConfig, nullptr,
                                  [&c](int) { return tyk::kelvaransync::MakeTransport(c.transport); });
    DownloadedConfig out = before();
    // The exchange runs on its own thread so the test can move the clock while it waits.
    auto result = std::async(std::launch::async,
                             [&] { return exchange.DownloadWithUrlParams(server_field(), out, "x=1"); });
    // A failure below ends the server's answer, so that the exchange is not waited for.
    struct Unblock {
      kq::testing::net::HttpServer& server;
      bool done = false;
      // The future from std::async waits for its task in its destructor. Stopping the server ends
      // the answer, so that wait cannot hang after a failed assertion.
      ~Unblock() {
        if (!done) server.stop();
      }
    } unblock{server};
    // The deadline is set before the request goes out.
    ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == asked + 1; }));
    if (c.transport == 0) {
      // WinHTTP waits 10 s for each read, and a byte comes every second: only the deadline
      // ends it. Two thirds of the way it goes on (the rest is a margin of 20 s for the real
      // time since the deadline was set). libcurl's own 10 s limit for the whole first
      // attempt would end it before such a wait.
      ASSERT_TRUE(kq::testing::settled());  // the deadline's timer asleep in its wait
      // With 40000 of the 60000 ms passed, the exchange must still be running.
      kq_clock_advance(kDeadline - 20000);
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout)
          << "the bytes still come short of the deadline";
      ASSERT_TRUE(kq::testing::settled());
      // The remaining 20000 ms reach the deadline.
      kq_clock_advance(20000);
    } else {
      ASSERT_TRUE(kq::testing::settled());  // the deadline's timer asleep in its wait
      kq_clock_advance(kDeadline);
    }
    ASSERT_TRUE(kq::testing::eventually(
        [&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    // 2, as for no answer, after a single request.
    EXPECT_EQ(result.get(), 2);
    EXPECT_EQ(server.requests().size(), asked + 1) << "no attempt after the deadline";
    EXPECT_EQ(out.file, before().file);
    EXPECT_EQ(out.ttl, before().ttl);
    EXPECT_EQ(count_logged(ended), ++endings);
    unblock.done = true;
  }
}

// The temporary folder's files.
std::set<std::wstring> temporary_files() {
  wchar_t folder[MAX_PATH + 1] = L"";
  // GetTempPathW returns the folder with a trailing backslash, so appending "*" lists its entries.
  // Directories are skipped, and a failed search gives an empty set.
  GetTempPathW(MAX_PATH + 1, folder);
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((std::wstring(folder) + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

TEST_F(ExchangeTest, TheBodyStreamHoldsNoByteBeyondItsBoundAndLittleInMemory) {
  using tyk::kelvaransync::AnswerTooLarge;
  using tyk::kelvaransync::BufferOutputStream;
  const std::set<std::wstring> before = temporary_files();
  std::string body;
  for (int i = 0; i < 100; ++i) body += static_cast<char>('a' + i % 26);
  struct Case {
    const char* what;
    uint64_t announced;  // 0: none
    std::vector<size_t> pieces;
    bool refused;
    bool spilled;
  } cases[] = {
      {"in memory up to its share", 0, {10, 10, 10}, false, false},
      {"beyond it into a file", 0, {20, 20, 20, 20, 20}, false, true},
      {"an announced size beyond the share goes to the file at once", 100, {100}, false, true},
      {"up to the bound", 0, {40, 40, 20}, false, true},
      {"one byte over the bound", 0, {40, 40, 21}, true, true},
      {"an announced size one byte over", 101, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Going by the cases, 100 is the bound and 30 the share kept in memory before bytes spill to a
    // temporary file.
    BufferOutputStream stream(100, 30);
    size_t at = 0;
    std::string thrown;
    try {
      if (c.announced) stream.Reserve(c.announced);
      for (size_t n : c.pieces) {
        // body + "!" supplies a 101st byte: at 80, a piece of 21 takes bytes 80 through 100.
        const std::string piece = (body + "!").substr(at, n);
        stream.Write(piece.data(), piece.size());
        at += n;
        // With pieces of 20, the second piece brings the size to 40 > 30 and spills. Three pieces
        // of 10 reach exactly 30 and stay in memory.
        EXPECT_EQ(stream.Spilled(), at > 30 || c.announced > 30) << "to the file once the share is used up";
      }
    } catch (const AnswerTooLarge& e) {
      thrown = e.what();
    }
    // An announced 101 makes Reserve throw before any write; the message names the bound.
    EXPECT_EQ(thrown, c.refused ? "The answer is larger than 100 bytes" : "");
    EXPECT_EQ(stream.Refused(), c.refused);
    if (c.refused) {
      // Once refused, the stream refuses everything, even an empty write, and has dropped what it
      // held, file included.
      EXPECT_THROW(stream.Write(body.data(), 0), AnswerTooLarge) << "a transport's second try is refused too";
      EXPECT_THROW(stream.Reserve(1), AnswerTooLarge);
      EXPECT_FALSE(stream.Spilled()) << "what it had is let go";
      continue;
    }
    EXPECT_EQ(stream.Spilled(), c.spilled);
    EXPECT_EQ(stream.Size(), at);
    // TakeBytes returns every byte, from memory or file, and leaves the stream empty.
    const std::vector<uint8_t> taken = stream.TakeBytes();
    EXPECT_EQ(std::string(taken.begin(), taken.end()), body.substr(0, at));
    EXPECT_EQ(stream.Size(), 0u);
  }
  // Compared with the listing taken at the start, no spill file is left behind.
  EXPECT_EQ(temporary_files(), before) << "every temporary file went with its stream";
}

class WithoutNameLibraryTest : public ExchangeTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ExchangeTest::image_overrides();
    // The image's netaddr_init_error makes the address library fail to start with this code.
    image["network"]["netaddr_init_error"] = 1114;
    return image;
  }
};

TEST_F(WithoutNameLibraryTest, TheHostNameAloneIsTried) {
  // With no addresses resolved, the exchange tries the server field itself as its one address. It
  // logs that field with its port and makes one exchange of two attempts.
  EXPECT_TRUE(ConfigExchange::ResolveServerAddresses(L"localhost").empty());
  server.route("/", Reply::text(500, ""));
  DownloadedConfig out;
  EXPECT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithClientParameters(server_field(), out, awkward_message()), 2);
  EXPECT_EQ(server.requests().size(), 2u) << "one exchange";
  EXPECT_EQ(count_logged("2 kelvsync: Trying server IP address '" + to_narrow(server_field()) + "'"), 1u);
}

TEST_F(ExchangeTest, AddressesOfTheMachinesResolver) {
  // A name gives both loopback addresses. An IPv4 literal comes back as given, and an IPv6 literal
  // in compressed form. A name under ".invalid", which never resolves, gives nothing.
  EXPECT_EQ(ConfigExchange::ResolveServerAddresses(L"localhost"), (std::vector<std::wstring>{L"127.0.0.1", L"::1"}));
  EXPECT_EQ(ConfigExchange::ResolveServerAddresses(L"192.0.2.7"), (std::vector<std::wstring>{L"192.0.2.7"}));
  EXPECT_EQ(ConfigExchange::ResolveServerAddresses(L"2001:db8:0:0:1:0:0:1"),
            (std::vector<std::wstring>{L"2001:db8::1:0:0:1"}));
  EXPECT_TRUE(ConfigExchange::ResolveServerAddresses(L"nowhere.invalid").empty());
}

// A 32-bit Windows keeps the product under "Program Files", its name library included.
class Windows7Test : public KelvaranTest {
 protected:
  std::string image_name() const override { return "win7-sp1-x86"; }
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({
      "programs": [{"path": "C:\\Program Files\\Zentu Software\\Kilnquest\\framework_kelvaransync_tests.exe",
                    "target": "framework_kelvaransync_tests"}]
    })");
  }
};

TEST_F(Windows7Test, TheNameLibraryResolvesAsOnTheDefaultMachine) {
  EXPECT_EQ(ConfigExchange::ResolveServerAddresses(L"localhost"), (std::vector<std::wstring>{L"127.0.0.1", L"::1"}));
}

class DebugCopiesTest : public ExchangeTest {
 protected:
  static std::wstring dacl_of(const std::wstring& path) {
    // Returns the DACL as SDDL text: "(none)" when the descriptor cannot be read, empty when the
    // conversion fails. Both buffers from the API are freed with LocalFree.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
      return L"(none)";
    LPWSTR text = nullptr;
    std::wstring out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
      out = text;
      LocalFree(text);
    }
    LocalFree(sd);
    return out;
  }
  static std::wstring own_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The user SID of the process token, as a string.
    std::wstring sid = tyk::systools::get_token_user_sid(token);
    CloseHandle(token);
    return sid;
  }
  void exchange() {
    DownloadedConfig out;
    // Each run must succeed at its first address.
    ASSERT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithClientParameters(server_field(), out, awkward_message()), 1);
  }
  static std::wstring copy(const wchar_t* suffix) { return std::wstring(kConfig) + suffix; }
  // Going by the checks, .cp and .ep hold the form body, .gp the serialized message and .resp the
  // answer.
  static constexpr const wchar_t* kSuffixes[] = {L".cp", L".gp", L".ep", L".resp"};
};

TEST_F(DebugCopiesTest, OnlyWhenTheSwitchIsOnExactAndOwnerOnly) {
  // The answer holds a NUL and an 0xFF byte, 12 bytes in all, so its copy must be written as raw
  // bytes of full length.
  const std::string answer("signed\0file\xFF", 12);
  server.route("/", Reply::text(200, answer));
  // An older copy that anybody could read is replaced.
  write_file(copy(L".resp"), "older and longer copy");
  set_debug(1);
  exchange();
  EXPECT_EQ(file_content(copy(L".cp")), "data=ugEC%2B%2F8%3D");
  EXPECT_EQ(file_content(copy(L".gp")), std::string("\xBA\x01\x02\xFB\xFF", 5));
  EXPECT_EQ(file_content(copy(L".ep")), "data=ugEC%2B%2F8%3D");
  EXPECT_EQ(file_content(copy(L".resp")), answer);
  // The test runs as the service does, as LocalSystem: the copies are its alone.
  ASSERT_EQ(own_sid(), L"S-1-5-18");
  // Each copy's DACL is protected from inheritance and has a single allow entry, for SY.
  for (const wchar_t* suffix : kSuffixes) EXPECT_EQ(dacl_of(copy(suffix)), L"D:PAI(A;OICI;GA;;;SY)") << suffix;

  // A switch value of 0 and no value at all both leave the copies unwritten. The earlier copies
  // are deleted first, so their absence means something.
  for (std::optional<DWORD> off : {std::optional<DWORD>(0), std::optional<DWORD>()}) {
    for (const wchar_t* suffix : kSuffixes) DeleteFileW(copy(suffix).c_str());
    set_debug(off);
    exchange();
    for (const wchar_t* suffix : kSuffixes)
      EXPECT_EQ(GetFileAttributesW(copy(suffix).c_str()), INVALID_FILE_ATTRIBUTES) << suffix;
  }
}

TEST_F(DebugCopiesTest, TheUrlParametersVariantCopiesItsBodyAndAnswer) {
  server.route("/", Reply::text(503, "busy"));
  set_debug(7);
  DownloadedConfig out;
  // With a 503 and the switch at 7, only the body copy .ep exists: this variant sends no message,
  // so there is no .cp or .gp, and no .resp for this answer.
  EXPECT_EQ(ConfigExchange(kConfig, nullptr).DownloadWithUrlParams(server_field(), out, "a=b"), 3);
  EXPECT_EQ(file_content(copy(L".ep")), "a=b");
  for (const wchar_t* suffix : {L".cp", L".gp", L".resp"})
    EXPECT_EQ(GetFileAttributesW(copy(suffix).c_str()), INVALID_FILE_ATTRIBUTES) << suffix;
}

}  // namespace
