// Address texts with prefix lengths, by the CIDR rules the public resolver list is
// parsed with.
#include <gtest/gtest.h>

#include <string>

#include "tyk/framework/nevo/inet_cidr.h"

namespace nevo_test {
namespace {

struct Case {
  const char* text;
  int ipv4;  // the IPv4 parser's result
  int ipv6;  // the IPv6 parser's result
  const char* address;  // of the accepted one, as text
};

TEST(InetCidr, ParsesAddressTextsWithPrefixes) {
  const Case cases[] = {
      {"8.8.8.8", 32, -1, "8.8.8.8"},
      {"8.8.4.4", 32, -1, "8.8.4.4"},
      {"1.1.1.1", 32, -1, "1.1.1.1"},
      {"2001:4860:4860::8888", -1, 128, "2001:4860:4860::8888"},
      {"2001:4860:4860::8844", -1, 128, "2001:4860:4860::8844"},
      {"2606:4700:4700::1111", -1, 128, "2606:4700:4700::1111"},
      {" \t8.8.8.8", 32, -1, "8.8.8.8"},
      {"8.8.8", -1, -1, ""},
      {"10/8", 8, -1, "10.0.0.0"},
      {"10/16", -1, -1, ""},  // the prefix reaches into an octet not given
      {"10/15", 15, -1, "10.0.0.0"},
      {"192.168/16", 16, -1, "192.168.0.0"},
      {"10.0.0.0/33", -1, -1, ""},
      {"256.1.1.1", -1, -1, ""},
      {"1.2.3.4.5", -1, -1, ""},
      {"::", -1, 128, "::"},
      {"::1", -1, 128, "::1"},
      {"fe80::/10", -1, 10, "fe80::"},
      {"::ffff:1.2.3.4", -1, 128, "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", -1, 128, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", -1, -1, ""},
      {"1::2::3", -1, -1, ""},
      {"12345::", -1, -1, ""},
      {"2001:DB8::/129", -1, -1, ""},
      {"", -1, -1, ""},
  };
  for (const auto& c : cases) {
    BYTE four[4] = {}, sixteen[16] = {};
    EXPECT_EQ(tyk::nevo::inet_cidr_pton_ipv4(c.text, four), c.ipv4) << c.text;
    EXPECT_EQ(tyk::nevo::inet_cidr_pton_ipv6(c.text, sixteen), c.ipv6) << c.text;
    const ip::addr parsed = tyk::nevo::parse_address(c.text);
    EXPECT_EQ(parsed.to_string(), c.address) << c.text;
    EXPECT_EQ(parsed.family, c.ipv4 >= 0 ? 2 : c.ipv6 >= 0 ? 23 : 0) << c.text;
  }
}

}  // namespace
}  // namespace nevo_test
