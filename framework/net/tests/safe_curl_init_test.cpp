/*
 * Tests the reference-counted wrapper around libcurl's global setup. In this process, the
 * library's global calls are swapped for counting ones, so the tests can see how often init and
 * cleanup really run; net_probe checks the same wrapper in a separate process. The count is
 * process-wide, so each of these tests asserts it starts from zero and brings it back to zero. The
 * IpVersions fixture checks the wrapper's easy_perform: a retry over IPv6 when the IP version was
 * left open. MachineNames checks that a probe's name lookups go to the machine's DNS server.
 */
#include "net/safe_curl_init.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kq/testing/event.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"

namespace {

using kq::testing::json;
using namespace kq::testing::net;

// Counts the library's global calls while a test runs; the library still does them.
class LibraryCalls {
 public:
  // Saves the current call table and installs one that counts each call before passing it on to
  // libcurl; easy_init is kept as it was. The counters are zeroed here, so each test counts from
  // its own start.
  LibraryCalls() : saved_(safe_curl_init::impl::calls()) {
    inits = cleanups = 0;
    safe_curl_init::impl::calls() = {
        [](long flags) {
          ++inits;
          return curl_global_init(flags);
        },
        [] {
          ++cleanups;
          curl_global_cleanup();
        },
        saved_.easy_init};
  }
  // Puts back the table found at construction, whatever a test installed in the meantime.
  ~LibraryCalls() { safe_curl_init::impl::calls() = saved_; }
  // These are static because the lambdas capture nothing and can only reach static state. They are
  // atomic because two threads may call init at the same moment.
  static inline std::atomic<int> inits{0}, cleanups{0};

 private:
  safe_curl_init::impl::library_calls saved_;
};

TEST(SafeCurlInit, TwoThreadsInitialiseTheLibraryOnce) {
  // A reference left over from another test would shift every count below.
  ASSERT_EQ(safe_curl_init::reference_count(), 0u);
  LibraryCalls calls;
  kq::testing::Event go;
  std::atomic<int> failed{0};
  // Both threads block on the event and then call global_init together. The two calls race, and
  // the library must still be set up exactly once.
  auto user = [&] {
    go.wait();
    if (safe_curl_init::global_init(CURL_GLOBAL_ALL) != CURLE_OK) ++failed;
  };
  std::thread a(user), b(user);
  go.set();
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(LibraryCalls::inits.load(), 1);
  EXPECT_EQ(safe_curl_init::reference_count(), 2u);
  // Two references need two releases. Only the second release takes the count from 1 to 0 and
  // reaches the library's cleanup.
  safe_curl_init::global_release();
  EXPECT_EQ(LibraryCalls::cleanups.load(), 0);
  safe_curl_init::global_release();
  EXPECT_EQ(LibraryCalls::cleanups.load(), 1);
  EXPECT_EQ(safe_curl_init::reference_count(), 0u);
}

TEST(SafeCurlInit, EasyHandlesInitialiseWithoutAddingReferences) {
  ASSERT_EQ(safe_curl_init::reference_count(), 0u);
  LibraryCalls calls;
  // When no reference is held, easy_init takes one itself: the count goes from 0 to 1 and stays at
  // 1 for the second handle.
  CURL* first = safe_curl_init::easy_init();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(safe_curl_init::reference_count(), 1u);
  CURL* second = safe_curl_init::easy_init();
  EXPECT_EQ(safe_curl_init::reference_count(), 1u);
  // An explicit init adds a second reference but makes no second library call. The two releases
  // below therefore end in one cleanup.
  EXPECT_EQ(safe_curl_init::global_init(CURL_GLOBAL_ALL), CURLE_OK);
  EXPECT_EQ(safe_curl_init::reference_count(), 2u);
  EXPECT_EQ(LibraryCalls::inits.load(), 1);
  curl_easy_cleanup(first);
  curl_easy_cleanup(second);
  safe_curl_init::global_release();
  safe_curl_init::global_release();
  EXPECT_EQ(LibraryCalls::cleanups.load(), 1);
}

TEST(SafeCurlInit, TheLastReleaseCleansUpAndTheNextInitialisationStartsAfresh) {
  ASSERT_EQ(safe_curl_init::reference_count(), 0u);
  LibraryCalls calls;
  safe_curl_init::global_release();  // nothing held: nothing happens
  EXPECT_EQ(LibraryCalls::cleanups.load(), 0);
  EXPECT_EQ(safe_curl_init::reference_count(), 0u);
  // Each round goes from 0 to 1 and back to 0, so setup and cleanup both run again each round:
  // after round 2 both counters read 2.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(safe_curl_init::global_init(CURL_GLOBAL_ALL), CURLE_OK);
    EXPECT_EQ(LibraryCalls::inits.load(), round);
    safe_curl_init::global_release();
    EXPECT_EQ(LibraryCalls::cleanups.load(), round);
  }
}

TEST(SafeCurlInit, AFailedInitialisationHoldsNothing) {
  ASSERT_EQ(safe_curl_init::reference_count(), 0u);
  LibraryCalls calls;
  auto counting = safe_curl_init::impl::calls();
  // Only init is made to fail. Cleanup stays the counting one, so its count shows whether the
  // wrapper undoes the failed start.
  safe_curl_init::impl::calls().global_init = [](long) { return CURLE_FAILED_INIT; };
  EXPECT_EQ(safe_curl_init::global_init(CURL_GLOBAL_ALL), CURLE_FAILED_INIT);
  EXPECT_EQ(safe_curl_init::reference_count(), 0u);
  EXPECT_EQ(LibraryCalls::cleanups.load(), 1) << "the partial initialisation is undone";
  // Puts the counting table back before the destructor restores the table it saved.
  safe_curl_init::impl::calls() = counting;
}

class MachineNetTest : public kq::testing::MachineTest {
 protected:
  // Runs net_probe on the machine and returns what it printed. A non-zero exit status counts as a
  // failure, reported together with that output.
  std::string run_probe(const std::string& arguments) const {
    std::string output;
    EXPECT_EQ(run_tool("net_probe " + arguments, &output), 0) << output;
    return output;
  }
};

// The process's first token initialises the library; later tokens add nothing.
TEST_F(MachineNetTest, TokensOfAProcessHoldOneReference) { EXPECT_EQ(run_probe("token"), "1\n"); }

// Collects the body. Returning size*count tells libcurl that every byte was taken; any other count
// would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

class IpVersions : public MachineNetTest {
 protected:
  void SetUp() override {
    MachineNetTest::SetUp();
    write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
               "::1 v6only.kit.test\r\n127.0.0.1 v4only.kit.test\r\n127.0.0.1 dual.kit.test\r\n::1 dual.kit.test\r\n");
    // easy_init takes a library reference if none is held. TearDown frees the handle before the
    // base class tears down the machine.
    handle_ = safe_curl_init::easy_init();
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 30L);
  }
  void TearDown() override {
    curl_easy_cleanup(handle_);
    MachineNetTest::TearDown();
  }
  void url(const std::string& host, uint16_t port) {
    const std::string text = "http://" + host + ":" + std::to_string(port) + "/";
    curl_easy_setopt(handle_, CURLOPT_URL, text.c_str());
  }
  CURL* handle_ = nullptr;
  std::string body_;
};

TEST_F(IpVersions, AnOpenVersionTriesIPv6WhenIPv4FindsNoAddress) {
  HttpServer server;
  if (!server.has_ipv6()) GTEST_SKIP() << "the host has no ::1";
  server.route("/", Reply::text(200, "six"));
  url("v6only.kit.test", server.port());
  // The name has only an IPv6 address, so with the version left open the request can only succeed
  // through the wrapper trying IPv6.
  EXPECT_EQ(safe_curl_init::easy_perform(handle_, CURL_IPRESOLVE_WHATEVER), CURLE_OK);
  EXPECT_EQ(body_, "six");
  // The handle is open again: a name with IPv4 only still resolves.
  url("v4only.kit.test", server.port());
  // This is plain curl_easy_perform, not the wrapper. Its success shows the retry did not leave
  // the handle limited to IPv6.
  EXPECT_EQ(curl_easy_perform(handle_), CURLE_OK);
  EXPECT_EQ(server.requests().size(), 2u);

  // A version the caller chose is kept: no second try.
  curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  url("v6only.kit.test", server.port());
  // The caller has chosen V4 and passes it in, so the wrapper does not retry. The lookup fails and
  // the server's count stays at 2.
  EXPECT_EQ(safe_curl_init::easy_perform(handle_, CURL_IPRESOLVE_V4), CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(IpVersions, AFailedConnectionIsNotTriedAgainOverIPv6) {
  // A port that refuses on 127.0.0.1 while ::1 listens: a second try over IPv6 would
  // leave a connection waiting there. The pair is found free on both addresses: a port
  // the kernel hands out for ::1 may be in use on 127.0.0.1 by another test.
  RefusingPort port;
  // A socket on the same port number over ::1; a negative value means the host has no IPv6
  // loopback.
  const int listener = port.ipv6_socket();
  if (listener < 0) GTEST_SKIP() << "the host has no ::1";
  // Non-blocking, so the accept below returns at once with EAGAIN when no connection came, instead
  // of blocking the test.
  ASSERT_EQ(::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK), 0);
  // While this socket listens, an IPv6 connect would finish into its backlog and the accept below
  // would return it.
  ASSERT_EQ(::listen(listener, 4), 0);

  url("dual.kit.test", port.port());
  // The name resolves to both addresses. The IPv4 connect is refused, and that refusal must be the
  // result, with no attempt on ::1.
  EXPECT_EQ(safe_curl_init::easy_perform(handle_, CURL_IPRESOLVE_WHATEVER), CURLE_COULDNT_CONNECT);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection reached ::1";
  EXPECT_EQ(errno, EAGAIN);
}

class MachineNames : public MachineNetTest {
 protected:
  DnsServer dns;
  // Points the machine's resolver at this test's DNS server, so the probe's lookups reach it and
  // can be read back.
  Json::Value image_overrides() const override {
    return json(R"({"network": {"dns_servers": [")" + dns.address() + R"("]}})");
  }
};

// What the host's own resolver says of a name, asked past the machine.
bool host_resolves(const char* name) {
  // RTLD_NOLOAD only returns a libc that is already loaded; it never loads one. Its getaddrinfo is
  // then called directly.
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  auto host_getaddrinfo =
      reinterpret_cast<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>(dlsym(libc, "getaddrinfo"));
  addrinfo* found = nullptr;
  // A missing symbol and a failed lookup both count as unknown. The result list is freed only if
  // one was returned.
  const bool known = host_getaddrinfo && host_getaddrinfo(name, nullptr, nullptr, &found) == 0;
  if (found) freeaddrinfo(found);
  if (libc) dlclose(libc);
  return known;
}

TEST_F(MachineNames, LibcurlOfAnotherProcessAsksTheMachineNeverTheHost) {
  HttpServer server;
  server.route("/", Reply::text(200, "found"));
  dns.add_a("www.kit.test", "127.0.0.1");
  const std::string port = std::to_string(server.port());
  // The probe prints its curl result, status and body: "0 200 found" means the name was resolved
  // through the test's DNS server and the server answered.
  EXPECT_EQ(run_probe("get http://www.kit.test:" + port + "/"), "0 200 found\n");
  ASSERT_FALSE(dns.queries().empty());
  EXPECT_EQ(dns.queries().front().name, "www.kit.test");

  char own[256] = {};
  // One byte is held back so the buffer always ends in a zero, even if the name fills the rest.
  gethostname(own, sizeof own - 1);
  if (!host_resolves(own)) GTEST_SKIP() << "the host's resolver does not know its own name";
  // 6 is CURLE_COULDNT_RESOLVE_HOST, and status 0 means no answer came. The host knows its own
  // name but the machine's DNS does not, and the server still has only the first request.
  EXPECT_EQ(run_probe("get http://" + std::string(own) + ":" + port + "/"), "6 0 \n");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
