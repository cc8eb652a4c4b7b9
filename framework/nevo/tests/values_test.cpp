// The engine's values and their text forms, and its exceptions.
#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace {

ip::addr v4(BYTE a, BYTE b, BYTE c, BYTE d) {
  ip::addr x;
  x.family = 2;
  x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
  return x;
}

ip::addr v6(std::initializer_list<unsigned> groups) {
  ip::addr x;
  x.family = 23;
  int i = 0;
  for (unsigned g : groups) {
    x.bytes[i++] = static_cast<BYTE>(g >> 8);
    x.bytes[i++] = static_cast<BYTE>(g);
  }
  return x;
}

TEST(NevoValuesTest, AddressTexts) {
  ip::addr unset;
  ip::addr odd_family = v4(1, 2, 3, 4);
  odd_family.family = 5;
  const struct {
    ip::addr address;
    const char* text;
  } cases[] = {
      {v4(192, 0, 2, 1), "192.0.2.1"},
      {v4(10, 0, 0, 0), "10.0.0.0"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // first of two equal runs
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8::1:1:1:1:1"},  // a single zero group
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {v6({}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {v6({0xABCD, 0x12, 0x345, 0x6789, 1, 2, 3, 4}), "abcd:12:345:6789:1:2:3:4"},
      {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},  // the longer run wins
      {unset, ""},
      {odd_family, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.address.to_string(), c.text) << c.text;
}

TEST(NevoValuesTest, NetmaskAndBroadcast) {
  const ip::addr host = v4(192, 168, 1, 10);
  const struct {
    ip::addr address;
    BYTE prefix;
    const char* netmask;
    const char* broadcast;
  } cases[] = {
      {host, 24, "255.255.255.0", "192.168.1.255"},
      {host, 32, "255.255.255.255", "192.168.1.10"},
      {host, 40, "255.255.255.255", "192.168.1.10"},
      {host, 0, "0.0.0.0", "255.255.255.255"},
      {host, 20, "255.255.240.0", "192.168.15.255"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 64, "ffff:ffff:ffff:ffff::", "2001:db8::ffff:ffff:ffff:ffff"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 48, "ffff:ffff:ffff::", "2001:db8::ffff:ffff:ffff:ffff:ffff"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 10, "ffc0::", "203f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 0, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    const ip::addr mask = ip::addr::netmask(c.prefix, c.address.family);
    EXPECT_EQ(mask.to_string(), c.netmask) << c.address.to_string() << "/" << int(c.prefix);
    EXPECT_EQ(ip::addr::broadcast(c.address, c.prefix).to_string(), c.broadcast)
        << c.address.to_string() << "/" << int(c.prefix);
  }
  // Any family but IPv6 gives an IPv4 mask, its other twelve bytes clear; an IPv4
  // broadcast leaves them clear too.
  const ip::addr mask = ip::addr::netmask(12, 0);
  EXPECT_EQ(mask.family, 2);
  EXPECT_EQ(mask.to_string(), "255.240.0.0");
  ip::addr noisy = host;
  for (int i = 4; i < 16; ++i) noisy.bytes[i] = 0xAA;
  const ip::addr broadcast = ip::addr::broadcast(noisy, 24);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(mask.bytes[i] | broadcast.bytes[i], 0) << i;
}

TEST(NevoValuesTest, AddressOrder) {
  ip::addr unset_a, unset_b;
  unset_b.bytes[0] = 9;  // bytes of an unset address do not count
  const struct {
    ip::addr a, b;
    int expected;
  } cases[] = {
      {v4(10, 0, 0, 1), v6({0, 0, 0, 0, 0, 0, 0, 1}), 2 - 23},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), v4(10, 0, 0, 1), 23 - 2},
      {v4(192, 168, 0, 1), v4(192, 168, 0, 2), -1},
      {v4(192, 168, 0, 2), v4(192, 168, 0, 1), 1},
      {v4(200, 0, 0, 0), v4(100, 255, 255, 255), 1},  // unsigned bytes
      {v4(10, 0, 0, 1), v4(10, 0, 0, 1), 0},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), v6({0xfe80, 0, 0, 0, 0, 0, 0, 2}), -1},
      {unset_a, unset_b, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ip::addr::compare(c.a, c.b), c.expected) << c.a.to_string() << " vs " << c.b.to_string();
}

ip::macaddr_lite mac(std::initializer_list<BYTE> bytes) {
  ip::macaddr_lite m;
  for (BYTE b : bytes) m.bytes[m.length++] = b;
  return m;
}

TEST(NevoValuesTest, HardwareAddresses) {
  EXPECT_EQ(tyk::nevo::mac_to_string(mac({})), "");
  EXPECT_EQ(tyk::nevo::mac_to_string(mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(tyk::nevo::mac_to_string(mac({0xFF})), "FF");

  ip::macaddr_lite empty_dirty;
  empty_dirty.bytes[0] = 0x11;
  EXPECT_TRUE(mac({}) == empty_dirty);  // length 0: the buffers do not count
  EXPECT_FALSE(mac({1, 2, 3, 4, 5, 6}) == mac({}));
  ip::macaddr_lite tail_differs = mac({1, 2, 3, 4, 5, 6});
  tail_differs.bytes[6] = 7;
  EXPECT_TRUE(mac({1, 2, 3, 4, 5, 6}) == tail_differs);
  EXPECT_FALSE(mac({1, 2, 3, 4, 5, 6}) == mac({1, 2, 3, 4, 5, 7}));
}

TEST(NevoValuesTest, GuidTextAndOrder) {
  const GUID zero{};
  EXPECT_EQ(tyk::nevo::guid_to_string(zero), "{00000000-0000-0000-0000-000000000000}");
  const GUID g{0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  EXPECT_EQ(tyk::nevo::guid_to_string(g), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");

  const tyk::nevo::guid_less less;
  GUID last_byte = g;
  last_byte.Data4[7] = 0xFA;
  GUID first_part = g;
  first_part.Data1 = 0xF0000000;  // unsigned: above 0x0A1B2C3D
  GUID middle = g;
  middle.Data2 = 0x4E60;
  middle.Data4[0] = 0x00;  // the earlier part decides
  const struct {
    GUID a, b;
    bool less;
  } cases[] = {
      {g, last_byte, true}, {last_byte, g, false}, {g, first_part, true},
      {g, middle, true},    {g, g, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(less(c.a, c.b), c.less) << tyk::nevo::guid_to_string(c.a) << " < " << tyk::nevo::guid_to_string(c.b);
}

TEST(NevoValuesTest, CompactJsonIsOneLine) {
  Json::Value v;
  v["list"].append(1);
  v["list"].append(Json::Value(Json::arrayValue));
  v["list"][1].append("x");
  v["name"] = "n";
  EXPECT_EQ(tyk::nevo::to_compact_json_string(v), R"({"list":[1,["x"]],"name":"n"})");
}

TEST(NevoValuesTest, ExceptionsCarryTheirCodeAndMessage) {
  using namespace tyk::exceptions::nevo;
  const struct {
    std::function<void()> raise;
    unsigned code;
    const char* message;
    bool storage;
  } cases[] = {
      {[] { throw network_is_offline(); }, 2250, "Not connected to internet", false},
      {[] { throw network_doesnt_exist(); }, 1168, "Network with requested ID doesn't exist", false},
      {[] { throw no_geo_found(); }, 4306, "No geo found", false},
      {[] { throw storage::general_error(5, "Failed to write value to registry"); }, 5,
       "Failed to write value to registry", true},
      {[] { throw storage::value_not_found(); }, 2, "Requested value doesn't exist.", true},
      {[] { throw storage::value_corrupted(); }, 1358, "Storage value has been corrupted.", true},
      {[] { throw storage::nevo_not_started(); }, 1062, "Operation can't be completed, because nevo isn't running.", true},
      {[] { throw storage::network_doesnt_exist(); }, 1168, "Network with requested ID doesn't exist.", true},
      {[] { throw storage::network_is_identifying(); }, 775,
       "Operation with given network cannot be performed, because network profile record is temporary", true},
      {[] { throw storage::not_enough_informations(); }, 232,
       "Operation can't be completed, because there is not enough informations about network.", true},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const tyk::exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code(), c.code) << c.message;
      EXPECT_NE(e.return_address(), nullptr);
      EXPECT_EQ(dynamic_cast<const storage::all*>(&e) != nullptr, c.storage) << c.message;
      EXPECT_EQ(dynamic_cast<const all*>(&e) != nullptr, !c.storage) << c.message;
    }
  }
}

}  // namespace
