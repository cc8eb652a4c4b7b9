// The host resolver over the machine's name resolution, and the ping test over the
// machine's ICMP table.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "checks_fixture.h"
#include "kq/machine/icmp.h"
#include "tyk/framework/nevo/host_resolver.h"
#include "tyk/framework/nevo/ping_test.h"

namespace nevo_test {
namespace {

namespace icmp = kq::machine::icmp;
using tyk::nevo::address_pair;

// The resolver is made in the member initializer, with the logger_ the base holds when the fixture
// is constructed, before SetUp.
class HostResolverTest : public ChecksTest {
 protected:
  std::unique_ptr<tyk::nevo::host_resolver_intf> resolver_ =
      tyk::nevo::host_resolver::factory().create(logger_, bxlog::logger_holder());
};

std::string texts(const address_pair& pair) { return pair.first.to_string() + " " + pair.second.to_string(); }

TEST_F(HostResolverTest, FillsEachFamilyFromTheLookupOrTheRememberedPair) {
  // four.test.example has two IPv4 entries and no IPv6 one; both.test.example has one of each.
  set_hosts("127.0.0.7 four.test.example\n127.0.0.8 four.test.example\n127.0.0.9 both.test.example\n"
            "::1 both.test.example\n");
  const address_pair remembered_before{address("127.0.0.1"), address("fe80::5")};
  struct Case {
    const wchar_t* name;
    bool remember;
    bool ok;
    std::string result;
    std::string remembered_after;
  };
  const Case cases[] = {
      // Only IPv4: IPv6 from the remembered pair; the first of several IPv4 answers.
      {L"four.test.example", true, true, "127.0.0.7 fe80::5", "127.0.0.7 fe80::5"},
      {L"four.test.example", false, true, "127.0.0.7 ", ""},
      {L"both.test.example", true, true, "127.0.0.9 ::1", "127.0.0.9 ::1"},
      // A failed lookup: false, and what is remembered.
      {L"unknown.test.example", true, false, "127.0.0.1 fe80::5", "127.0.0.1 fe80::5"},
      {L"unknown.test.example", false, false, " ", ""},
  };
  // Each case starts from the same remembered pair. result is seeded with other addresses, so a
  // family the lookup does not supply shows as emptied, not kept.
  for (const auto& c : cases) {
    address_pair remembered = remembered_before;
    address_pair result{address("10.9.9.9"), address("::9")};  // overwritten in every case
    // nullptr means no remembered pair. A missing family then stays empty, and a failed lookup
    // leaves both empty.
    EXPECT_EQ(resolver_->resolve_host(c.name, result, c.remember ? &remembered : nullptr), c.ok);
    EXPECT_EQ(texts(result), c.result);
    if (c.remember) {
      EXPECT_EQ(texts(remembered), c.remembered_after);
    }
  }
  // Both failed lookups log, with or without a remembered pair.
  EXPECT_EQ(lines_with("host_resolver.resolve_host.fail [host_name: unknown.test.example").size(), 2u);
  // Only the both.test.example lookup logs this line with both families.
  EXPECT_EQ(lines_with("host_resolver.resolve_host.info [host:'both.test.example', ipv4:'127.0.0.9', ipv6:'::1']")
                .size(),
            1u);
}

class PingTestTest : public ChecksTest {
 protected:
  std::unique_ptr<tyk::nevo::ping_test_intf> ping_ =
      tyk::nevo::ping_test::factory().create(logger_, bxlog::logger_holder());
  // The timeout handed to every execute call.
  const DWORD timeout_ = 20;
};

TEST_F(PingTestTest, EndsAtTheFirstReplyOfTheDestinationItself) {
  icmp::set_answer("127.0.0.53", icmp::kAnySource, {});
  icmp::set_answer("127.0.0.54", icmp::kAnySource, {"127.0.0.99", 0, 0});  // from another address
  EXPECT_TRUE(ping_->execute(address("127.0.0.53"), address("127.0.0.1"), timeout_, 5));
  EXPECT_FALSE(ping_->execute(address("127.0.0.54"), address("127.0.0.1"), timeout_, 3));
  EXPECT_FALSE(ping_->execute(address("127.0.0.55"), address("127.0.0.1"), timeout_, 2));
  EXPECT_EQ(icmp::requests().size(), 6u);  // 1 + 3 + 2
  EXPECT_EQ(lines_with("ping_test.ping_v4.success [ICMP_requests_sent:1, successful_pings:1]").size(), 1u);
  EXPECT_EQ(lines_with("ping_test.ping_v4.success [ICMP_requests_sent:3, successful_pings:0]").size(), 1u);
  EXPECT_EQ(lines_with("ping_test.ping_v4.info sending ICMP requests to address [count:2, address:127.0.0.55]").size(),
            1u);
}

// An IPv4 source with an IPv6 destination is sent from the IPv4-mapped form of the source and
// logged as an IPv6 ping.
TEST_F(PingTestTest, Ipv4SourceToAnIpv6DestinationGoesOutMapped) {
  icmp::set_answer("::1", icmp::kAnySource, {});
  EXPECT_TRUE(ping_->execute(address("::1"), address("127.0.0.1"), timeout_, 5));
  ASSERT_EQ(icmp::requests().size(), 1u);
  EXPECT_EQ(icmp::requests()[0].source, "::ffff:127.0.0.1");
  EXPECT_EQ(lines_with("ping_test.ping_v6.success [ICMP_requests_sent:1, successful_pings:1]").size(), 1u);
}

TEST_F(PingTestTest, DestinationWithoutFamilyIsRefused) {
  try {
    // A default ip::addr has no family. It is refused with logic_error before any request is sent.
    ping_->execute(ip::addr(), address("127.0.0.1"), timeout_, 5);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not supported destination IP version. (Invalid IP?)");
  }
  // The refused destination is logged as empty text.
  EXPECT_EQ(lines_with("7 nevo_traits: ping_test.execute.fail invalid address for ping [destination:'']").size(), 1u);
  EXPECT_TRUE(icmp::requests().empty());
}

}  // namespace
}  // namespace nevo_test
