// Winsock's name lookup (GetAddrInfoExW) over the machine's name resolution, and IP
// Helper's ICMP echo over the machine's table of answers.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <ipexport.h>
#include <icmpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "kq/machine/icmp.h"
#include "kq/testing/machine_test.h"

namespace {

namespace icmp = kq::machine::icmp;

// The fixture writes the machine's hosts file. both.test.example gets one IPv4 and one IPv6
// address, and four.test.example gets two IPv4 addresses. The lookup rows below depend on exactly
// these lines.
class WinsockTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
               "127.0.0.5 both.test.example\n::1 both.test.example\n127.0.0.6 four.test.example\n"
               "127.0.0.7 four.test.example\n");
  }

  // "4 127.0.0.5:80" / "6 ::1:80" per entry; the status through `status`.
  std::vector<std::string> lookup(const wchar_t* name, int family, const wchar_t* service, INT* status) {
    ADDRINFOEXW hints{};
    hints.ai_family = family;
    PADDRINFOEXW list = nullptr;
    *status = GetAddrInfoExW(name, service, NS_ALL, nullptr, &hints, &list, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> out;
    for (PADDRINFOEXW e = list; e; e = e->ai_next) {
      // The address is copied into a zero-filled 16-byte buffer so that address_text gets 4 or 16
      // bytes according to the family.
      BYTE bytes[16] = {};
      USHORT port = 0;
      if (e->ai_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<SOCKADDR_IN*>(e->ai_addr);
        std::memcpy(bytes, &in->sin_addr, 4);
        port = in->sin_port;
      } else {
        auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(e->ai_addr);
        std::memcpy(bytes, &in6->sin6_addr, 16);
        port = in6->sin6_port;
      }
      const bool v4 = e->ai_family == AF_INET;
      // The port is stored in network byte order, and swapping its bytes gives the host value. For
      // example, stored 0x901F becomes 0x1F90, which is 8080.
      out.push_back(std::string(v4 ? "4 " : "6 ") + icmp::address_text(bytes, v4 ? 4 : 16) + ":" +
                    std::to_string((port >> 8) | ((port & 0xFF) << 8)));
    }
    FreeAddrInfoExW(list);
    return out;
  }
};

// WSAStartup counts its users. The second call, asking for 1.0, fails and is not counted. One
// WSACleanup therefore balances the first call, and the next cleanup fails with WSANOTINITIALISED.
TEST_F(WinsockTest, StartupCountsItsUsers) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, LookupAnswersFromTheMachine) {
  struct Case {
    const wchar_t* name;
    int family;
    const wchar_t* service;
    INT status;
    std::vector<std::string> entries;
  };
  // With AF_UNSPEC the IPv6 entry comes first, although the hosts file lists the IPv4 line first.
  // A numeric service fills the port, and no service leaves it 0. The name "http" is refused with
  // WSATYPE_NOT_FOUND, and family 99 with WSAEAFNOSUPPORT.
  const Case cases[] = {
      {L"both.test.example", AF_UNSPEC, nullptr, 0, {"6 ::1:0", "4 127.0.0.5:0"}},
      {L"four.test.example", AF_UNSPEC, L"8080", 0, {"4 127.0.0.6:8080", "4 127.0.0.7:8080"}},
      {L"both.test.example", AF_INET6, nullptr, 0, {"6 ::1:0"}},
      {L"four.test.example", AF_INET6, nullptr, WSANO_DATA, {}},
      {L"10.1.2.3", AF_UNSPEC, nullptr, 0, {"4 10.1.2.3:0"}},
      {L"unknown.test.example", AF_UNSPEC, nullptr, WSAHOST_NOT_FOUND, {}},
      {L"both.test.example", AF_UNSPEC, L"http", WSATYPE_NOT_FOUND, {}},
      {L"both.test.example", 99, nullptr, WSAEAFNOSUPPORT, {}},
  };
  for (const auto& c : cases) {
    INT status = -1;
    // The streamed name length only tells which row failed.
    EXPECT_EQ(lookup(c.name, c.family, c.service, &status), c.entries) << std::wstring(c.name).size();
    EXPECT_EQ(status, c.status);
    // A failing lookup also leaves its code as the thread's last error.
    if (status) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(status));
    }
  }
  // Asynchronous forms are refused.
  OVERLAPPED overlapped{};
  PADDRINFOEXW list = nullptr;
  // Passing an OVERLAPPED asks for the asynchronous form, which fails at once with WSAEINVAL.
  EXPECT_EQ(GetAddrInfoExW(L"both.test.example", nullptr, NS_ALL, nullptr, nullptr, &list, nullptr, &overlapped,
                           nullptr, nullptr),
            WSAEINVAL);
}

class IcmpTest : public kq::testing::MachineTest {
 protected:
  // Converts dotted text into the 4-byte IPAddr that the echo calls take, in the byte order that
  // address_bytes writes.
  static IPAddr v4(const char* text) {
    IPAddr value = 0;
    icmp::address_bytes(text, &value, 4);
    return value;
  }
};

TEST_F(IcmpTest, EchoAnswersAsTheTableSays) {
  icmp::set_answer("127.0.0.53", icmp::kAnySource, {});
  icmp::set_answer("127.0.0.54", "127.0.0.1", {"127.0.0.99", IP_DEST_HOST_UNREACHABLE, 0});
  icmp::set_answer("127.0.0.55", icmp::kAnySource, {"", 0, 500});  // later than the time-out
  HANDLE h = IcmpCreateFile();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char data[] = "TYK DIAGNOSTICS";
  // The buffer has room for one reply header plus the echoed data and 8 spare bytes.
  alignas(ICMP_ECHO_REPLY) BYTE reply[sizeof(ICMP_ECHO_REPLY) + sizeof data + 8];
  const auto send = [&](const char* to, DWORD size = sizeof reply) {
    return IcmpSendEcho2Ex(h, nullptr, nullptr, nullptr, v4("127.0.0.1"), v4(to), data, sizeof data, nullptr, reply,
                           size, 50);
  };
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
  // The return value is the number of replies. A value of 0 means none, and the reason is then in
  // GetLastError.
  ASSERT_EQ(send("127.0.0.53"), 1u);
  EXPECT_EQ(echo->Status, static_cast<ULONG>(IP_SUCCESS));
  EXPECT_EQ(echo->Address, v4("127.0.0.53"));
  EXPECT_EQ(std::memcmp(echo->Data, data, sizeof data), 0);
  ASSERT_EQ(send("127.0.0.54"), 1u);
  EXPECT_EQ(echo->Status, static_cast<ULONG>(IP_DEST_HOST_UNREACHABLE));
  EXPECT_EQ(echo->Address, v4("127.0.0.99"));
  EXPECT_EQ(send("127.0.0.55"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(IP_REQ_TIMED_OUT));
  EXPECT_EQ(send("127.0.0.56"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(IP_REQ_TIMED_OUT));
  // A buffer holding only the header has no room for the data. The call fails with
  // IP_BUF_TOO_SMALL before any request goes out, so six sends leave five log entries.
  EXPECT_EQ(send("127.0.0.53", sizeof(ICMP_ECHO_REPLY)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(IP_BUF_TOO_SMALL));
  // After set_silent, the .53 entry gives no answer at all, so the send returns 0.
  icmp::set_silent("127.0.0.53", icmp::kAnySource);
  EXPECT_EQ(send("127.0.0.53"), 0u);
  EXPECT_TRUE(IcmpCloseHandle(h));

  const auto log = icmp::requests();
  // Log entries follow the order of the sends: .53, .54, .55, .56, and then the silenced .53 at
  // index 4.
  ASSERT_EQ(log.size(), 5u);  // the refused buffer sent nothing
  EXPECT_TRUE(log[0].answered);
  EXPECT_EQ(log[1].reply_from, "127.0.0.99");
  EXPECT_FALSE(log[2].answered);
  EXPECT_FALSE(log[4].answered);
}

TEST_F(IcmpTest, Ipv6EchoCarriesMappedSources) {
  icmp::set_answer("::1", icmp::kAnySource, {});
  HANDLE h = Icmp6CreateFile();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SOCKADDR_IN6 from{}, to{};
  from.sin6_family = to.sin6_family = AF_INET6;
  // The IPv4 source is written as a 16-byte address, and the log records it in the IPv4-mapped
  // form.
  icmp::address_bytes("127.0.0.1", &from.sin6_addr, 16);
  icmp::address_bytes("::1", &to.sin6_addr, 16);
  char data[] = "TYK DIAGNOSTICS";
  IP_OPTION_INFORMATION options{};
  options.Ttl = 64;
  alignas(ICMPV6_ECHO_REPLY) BYTE reply[sizeof(ICMPV6_ECHO_REPLY) + sizeof data + 8];
  ASSERT_EQ(Icmp6SendEcho2(h, nullptr, nullptr, nullptr, &from, &to, data, sizeof data, &options, reply, sizeof reply,
                           50),
            1u);
  const auto* echo = reinterpret_cast<const ICMPV6_ECHO_REPLY*>(reply);
  EXPECT_EQ(echo->Status, static_cast<ULONG>(IP_SUCCESS));
  EXPECT_EQ(icmp::address_text(echo->Address.sin6_addr, 16), "::1");
  // An IPv4 handle does not send IPv6.
  HANDLE four = IcmpCreateFile();
  // Sending IPv6 through a handle from IcmpCreateFile fails with ERROR_INVALID_HANDLE and is not
  // logged, so the log keeps one request.
  EXPECT_EQ(Icmp6SendEcho2(four, nullptr, nullptr, nullptr, &from, &to, data, sizeof data, &options, reply,
                           sizeof reply, 50),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  IcmpCloseHandle(four);
  IcmpCloseHandle(h);
  ASSERT_EQ(icmp::requests().size(), 1u);
  EXPECT_EQ(icmp::requests()[0].source, "::ffff:127.0.0.1");
}

}  // namespace
