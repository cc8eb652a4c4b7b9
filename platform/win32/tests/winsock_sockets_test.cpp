// Winsock's socket calls over the host's sockets and getaddrinfo over the machine's name
// resolution and services file, against loopback NTP servers.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "kq/testing/net/ntp_server.h"

namespace {

using kq::testing::net::NtpServer;

// Every test runs with Winsock started, and TearDown's WSACleanup balances the start. A test that
// stops Winsock must start it again before it ends.
class WinsockSocketsTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    WSACleanup();
    MachineTest::TearDown();
  }

  // Names ntp on the given UDP port and on TCP port 1, so a lookup shows which protocol's line was
  // used.
  void name_ntp(uint16_t port) const {
    write_file(L"C:\\Windows\\System32\\drivers\\etc\\services",
               "echo 7/tcp\r\nntp " + std::to_string(port) + "/udp # time\r\nntp 1/tcp\r\n");
  }

  // The first address of a lookup with UDP hints, as "a.b.c.d:port"; the code otherwise.
  static std::string lookup(const char* name, const char* service, int socktype = SOCK_DGRAM) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    ADDRINFOA* list = nullptr;
    // A nonzero getaddrinfo result comes back as its decimal text, so callers compare against
    // std::to_string of the expected code.
    if (const int code = getaddrinfo(name, service, &hints, &list)) return std::to_string(code);
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(list->ai_addr);
    const auto* a = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    std::string text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                       std::to_string(a[3]) + ":" + std::to_string(ntohs_of(in->sin_port));
    EXPECT_EQ(list->ai_addrlen, sizeof(SOCKADDR_IN));
    EXPECT_EQ(list->ai_socktype, socktype);
    freeaddrinfo(list);
    return text;
  }

  // Swaps the bytes of a network-order port, masked to 16 bits because the shift promotes to int.
  // For example, stored 0x7B00 gives 123.
  static unsigned ntohs_of(USHORT port) { return (port >> 8 | port << 8) & 0xFFFF; }

  // A UDP socket connected to the server's address and port.
  static SOCKET connected_to(const char* address, uint16_t port) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOA* list = nullptr;
    EXPECT_EQ(getaddrinfo(address, std::to_string(port).c_str(), &hints, &list), 0);
    // connect on UDP fixes the peer, so send needs no address, and recv takes only datagrams from
    // that peer.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)), 0);
    freeaddrinfo(list);
    // The receive time-out makes a silent server end recv with WSAETIMEDOUT instead of blocking
    // it.
    const DWORD timeout = 300;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout), 0);
    return s;
  }
};

TEST_F(WinsockSocketsTest, ServiceNamesComeFromTheMachinesServicesFile) {
  name_ntp(4123);
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.9 clock.test.example\r\n");
  // A numeric host with a service name takes its port from the services file written above: 4123
  // for UDP.
  EXPECT_EQ(lookup("127.0.0.2", "ntp"), "127.0.0.2:4123");
  EXPECT_EQ(lookup("clock.test.example", "NTP"), "127.0.0.9:4123") << "names without case";
  // SOCK_STREAM picks the tcp line, so the port is 1, not 4123.
  EXPECT_EQ(lookup("127.0.0.2", "ntp", SOCK_STREAM), "127.0.0.2:1") << "the line of the protocol asked";
  EXPECT_EQ(lookup("127.0.0.2", "123"), "127.0.0.2:123");
  // 65536 is past the port range and is refused like an unknown name.
  EXPECT_EQ(lookup("127.0.0.2", "65536"), std::to_string(WSATYPE_NOT_FOUND));
  EXPECT_EQ(lookup("127.0.0.2", "daytime"), std::to_string(WSATYPE_NOT_FOUND));
  EXPECT_EQ(lookup("nowhere.test.example", "ntp"), std::to_string(WSAHOST_NOT_FOUND));
  // getaddrinfo also leaves its return code as the thread's Winsock error.
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

  // GetAddrInfoExW reads the same file.
  ADDRINFOEXW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  PADDRINFOEXW list = nullptr;
  ASSERT_EQ(GetAddrInfoExW(L"127.0.0.3", L"ntp", NS_ALL, nullptr, &hints, &list, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ntohs_of(reinterpret_cast<SOCKADDR_IN*>(list->ai_addr)->sin_port), 4123u);
  FreeAddrInfoExW(list);
}

TEST_F(WinsockSocketsTest, TheDefaultImageNamesNtpOnPort123) {
  // No services file is written in this test, so the machine's own file gives port 123 for ntp.
  EXPECT_EQ(lookup("127.0.0.1", "ntp"), "127.0.0.1:123");
}

TEST_F(WinsockSocketsTest, WithoutStartupNothingRuns) {
  // Balances the fixture's WSAStartup so that Winsock is stopped. The restart at the end keeps
  // TearDown's WSACleanup balanced.
  ASSERT_EQ(WSACleanup(), 0);
  ADDRINFOA* list = nullptr;
  EXPECT_EQ(getaddrinfo("127.0.0.1", "123", nullptr, &list), WSANOTINITIALISED);
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
}

TEST_F(WinsockSocketsTest, ADatagramExchangeWithAServer) {
  // Port 0 lets the server take a free port, which port() then reports.
  NtpServer server("127.0.0.1", 0);
  server.answer(NtpServer::timestamp(1893456000), NtpServer::timestamp(1893456001, 0x80000000u));
  SOCKET s = connected_to("127.0.0.1", server.port());
  // Only the first byte is set and the other 47 are zero. The server must record exactly these 48
  // bytes.
  unsigned char request[48] = {0x08};
  EXPECT_EQ(send(s, reinterpret_cast<const char*>(request), 48, 0), 48);
  char reply[48] = {};
  ASSERT_EQ(recv(s, reply, sizeof reply, 0), 48);
  EXPECT_EQ(static_cast<unsigned char>(reply[44]), 0x80u) << "the transmit fraction, in network order";
  EXPECT_EQ(server.received(), std::vector<std::string>{std::string(reinterpret_cast<char*>(request), 48)});

  // A reply longer than the buffer fills it and fails.
  char small[20] = {};
  EXPECT_EQ(send(s, reinterpret_cast<const char*>(request), 48, 0), 48);
  // The 48-byte reply does not fit into 20 bytes, so recv returns SOCKET_ERROR with WSAEMSGSIZE
  // instead of a count.
  EXPECT_EQ(recv(s, small, sizeof small, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(closesocket(s), 0);
  // The first close removed the handle, so a second close finds no socket.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockSocketsTest, ReceiveFailuresInWinsocksTerms) {
  NtpServer silent("127.0.0.1", 0), elsewhere("127.0.0.2", 0);
  silent.silent();
  elsewhere.answer_from("127.0.0.3");
  struct Case {
    const char* what;
    const char* address;
    uint16_t port;
    int error;
  } cases[] = {
      {"no reply within SO_RCVTIMEO", "127.0.0.1", silent.port(), WSAETIMEDOUT},
      {"a reply from another address is never received", "127.0.0.2", elsewhere.port(), WSAETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SOCKET s = connected_to(c.address, c.port);
    char buffer[48] = {};
    EXPECT_EQ(send(s, buffer, 48, 0), 48);
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.error);
    closesocket(s);
  }
  // The request did reach that server once, so its time-out comes from the dropped reply, not from
  // a lost request.
  EXPECT_EQ(elsewhere.requests(), 1);

  // A port nobody listens on: the unreachable port comes back as a reset.
  uint16_t closed = 0;
  { closed = NtpServer("127.0.0.1", 0).port(); }
  SOCKET s = connected_to("127.0.0.1", closed);
  char buffer[48] = {};
  EXPECT_EQ(send(s, buffer, 48, 0), 48);
  EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(s);
}

TEST_F(WinsockSocketsTest, OptionsAndHandlesAreChecked) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  const DWORD ms = 100;
  // SO_REUSEADDR is refused on this socket with WSAENOPROTOOPT.
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x0004 /* SO_REUSEADDR */, reinterpret_cast<const char*>(&ms), sizeof ms),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  // An option length of 2, shorter than a DWORD, is refused with WSAEFAULT.
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), 2), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
  char byte = 0;
  EXPECT_EQ(recv(static_cast<SOCKET>(0), &byte, 1, 0), SOCKET_ERROR) << "standard input is no socket of Winsock's";
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // Family 7 is refused with WSAEAFNOSUPPORT.
  EXPECT_EQ(socket(7, SOCK_DGRAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

}  // namespace
