#include "net/name_resolution.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/error_of.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"

namespace {

using kq::testing::json;
using tyk::threading::universal_timeout;
using namespace tyk::net;

std::vector<std::wstring> texts(const std::vector<IP4_ADDRESS>& addresses) {
  std::vector<std::wstring> out;
  for (IP4_ADDRESS a : addresses) {
    wchar_t text[32];
    out.push_back(InetNtopW(AF_INET, &a, text, 32));
  }
  return out;
}

std::vector<std::wstring> texts(const std::vector<IP6_ADDRESS>& addresses) {
  std::vector<std::wstring> out;
  for (const IP6_ADDRESS& a : addresses) {
    wchar_t text[64];
    Ipv6AddressToString(a.IP6Byte, text);
    out.push_back(text);
  }
  return out;
}

// The code and text of what a query throws.
std::pair<unsigned, std::string> failure(const std::function<void()>& query) {
  try {
    query();
  } catch (const tyk::exceptions::error& e) {
    return {e.code(), e.what()};
  }
  return {0, "(no error)"};
}

class NameResolution : public kq::testing::MachineTest {
 protected:
  kq::testing::net::DnsServer dns;
  Json::Value image_overrides() const override {
    return json(R"({"network": {"dns_servers": [")" + dns.address() + R"("]}})");
  }
  const universal_timeout kLimit = universal_timeout::milliseconds(20000);
};

TEST_F(NameResolution, AddressesInAnswerOrderAndTheFirstAsAFixedEntry) {
  dns.add_a("www.kit.test", "127.0.0.7");
  dns.add_a("www.kit.test", "127.0.0.8");
  dns.add_aaaa("www.kit.test", "::1");
  dns.add_aaaa("www.kit.test", "2001:db8::1:0:0:1");
  EXPECT_EQ(texts(QueryAddressesIPv4(L"www.kit.test", kLimit)), (std::vector<std::wstring>{L"127.0.0.7", L"127.0.0.8"}));
  EXPECT_EQ(texts(QueryAddressesIPv6(L"www.kit.test", kLimit)), (std::vector<std::wstring>{L"::1", L"2001:db8::1:0:0:1"}));

  const std::vector<ResolveEntry> v4 = ResolveHostIPv4(L"www.kit.test", 8443, kLimit);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].host, L"www.kit.test");
  EXPECT_EQ(v4[0].port, 8443);
  EXPECT_EQ(v4[0].address, L"127.0.0.7");
  const std::vector<ResolveEntry> v6 = ResolveHostIPv6(L"www.kit.test", 443, kLimit);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].address, L"::1");
}

TEST_F(NameResolution, AHostsFileNameIsAnsweredWithoutAQuery) {
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.5 files.kit.test\r\n");
  EXPECT_EQ(texts(QueryAddressesIPv4(L"files.kit.test", universal_timeout::milliseconds(0))),
            std::vector<std::wstring>{L"127.0.0.5"});
  EXPECT_TRUE(dns.queries().empty());
}

TEST_F(NameResolution, AnswersWithoutAddresses) {
  dns.add_cname("alias.kit.test", "elsewhere.invalid");
  dns.add_empty("empty.kit.test");
  dns.add_a("late.kit.test", "127.0.0.9");
  dns.delay("late.kit.test", std::chrono::milliseconds(1500));
  struct Case {
    const wchar_t* name;
    universal_timeout limit;
    unsigned code;
    const char* text;
  };
  const Case cases[] = {
      {L"missing.kit.test", kLimit, 9003, "DnsQueryEx completed with error 9003"},
      {L"empty.kit.test", kLimit, 9501, "DnsQueryEx completed with error 9501"},
      {L"alias.kit.test", kLimit, 9501, "DnsQueryEx completed with error 9501"},  // a CNAME alone: no address
      {L"late.kit.test", universal_timeout::milliseconds(0), 1223, "DnsQueryEx completed with error 1223"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { QueryAddressesIPv4(c.name, c.limit); }), std::make_pair(c.code, std::string(c.text)));
  EXPECT_EQ(failure([&] { ResolveHostIPv4(L"alias.kit.test", 80, kLimit); }),
            std::make_pair(9501u, std::string("DnsQueryEx completed with error 9501")));
}

class NameResolutionWithoutServers : public kq::testing::MachineTest {};

TEST_F(NameResolutionWithoutServers, ANameNobodyCanAnswerFailsAtTheStart) {
  EXPECT_EQ(failure([] { ResolveHostIPv4(L"www.kit.test", 80, universal_timeout::never()); }),
            std::make_pair(9852u, std::string("DnsQueryEx failed with error 9852")));
  EXPECT_EQ(ResolveHostIPv6(L"localhost", 80, universal_timeout::never()).at(0).address, L"::1");
}

// Windows 7 has no DnsQueryEx: the plain query waits for its answer whatever the limit,
// and reports failures only through the last error.
class NameResolutionWindows7 : public NameResolution {
 protected:
  std::string image_name() const override { return "win7-sp1-x86"; }
};

TEST_F(NameResolutionWindows7, ThePlainQueryReportsFailuresAsTheLastError) {
  dns.add_a("late.kit.test", "127.0.0.9");
  dns.delay("late.kit.test", std::chrono::milliseconds(300));
  EXPECT_EQ(texts(QueryAddressesIPv4(L"late.kit.test", universal_timeout::milliseconds(0))),
            std::vector<std::wstring>{L"127.0.0.9"});
  SetLastError(0);
  EXPECT_TRUE(QueryAddressesIPv4(L"missing.kit.test", kLimit).empty());
  EXPECT_EQ(GetLastError(), 9003u);
  EXPECT_TRUE(ResolveHostIPv6(L"missing.kit.test", 80, kLimit).empty());
}

TEST(Ipv6AddressToString, Table) {
  struct Case {
    const wchar_t* address;
    size_t size;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"2001:db8:0:0:1:0:0:1", 50, L"2001:db8::1:0:0:1"},  // the first of two equal runs
      {L"1:0:3:4:5:6:7:8", 50, L"1::3:4:5:6:7:8"},         // a single zero group too
      {L"::", 50, L"::"},
      {L"::1", 50, L"::1"},
      {L"1:2:3:4:5:6:7:0", 50, L"1:2:3:4:5:6:7::"},
      {L"::ffff:1.2.3.4", 50, L"::ffff:1.2.3.4"},
      {L"fe80::abcd", 50, L"fe80::abcd"},
      {L"2001:db8::1:0:0:1", 18, L"2001:db8::1:0:0:1"},  // the text and its terminator fit
      {L"2001:db8::1:0:0:1", 17, L""},                   // one short: nothing
  };
  for (const auto& c : cases) {
    IP6_ADDRESS address;
    ASSERT_EQ(InetPtonW(AF_INET6, c.address, &address), 1);
    wchar_t text[50];
    std::fill(std::begin(text), std::end(text), L'#');
    Ipv6AddressToString(address.IP6Byte, text, c.size);
    EXPECT_STREQ(text, c.text) << c.size;
  }
}

TEST(AppendNumber, Table) {
  struct Case {
    uint32_t value, radix, width, flags;
    size_t room;
    const wchar_t* written;  // the characters before the returned cursor
    size_t room_left;        // a terminator follows when room is left
  };
  const Case cases[] = {
      {255, 16, 1, 0, 10, L"ff", 8},
      {7, 10, 3, kAppendPlusOrZeros, 10, L"007", 7},
      {12345, 10, 0, 0, 2, L"~5", 0},  // no room for the rest, nor for a terminator
      {static_cast<uint32_t>(-42), 10, 1, kAppendSigned | kAppendNegative, 10, L"-42", 7},
      {7, 10, 1, kAppendSigned | kAppendPlusOrZeros, 10, L"+7", 8},
      {0, 2, 1, 0, 10, L"0", 9},
      {35, 36, 1, 0, 10, L"z", 9},
      {1, 10, 1, kAppendSigned | kAppendNegative, 1, L"-", 0},  // the sign takes the last room
  };
  for (const auto& c : cases) {
    wchar_t out[16];
    std::fill(std::begin(out), std::end(out), L'#');
    size_t room = c.room;
    wchar_t* end = AppendNumber(out, room, c.value, c.radix, c.width, c.flags);
    EXPECT_EQ(std::wstring(out, end), c.written) << c.value;
    EXPECT_EQ(room, c.room_left) << c.value;
    EXPECT_EQ(*end, room ? L'\0' : L'#') << c.value;
  }
}

}  // namespace
