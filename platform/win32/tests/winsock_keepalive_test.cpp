// WSAIoctl's keep-alive control on stream sockets of the process, read back from the host.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

#include <gtest/gtest.h>

namespace {

// Reads an int option of a host socket. The -1 starting value stays if getsockopt does not write
// it.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

// Issues the keep-alive control on a host descriptor passed as a SOCKET. It returns 0 on success
// and the Winsock error otherwise.
int keepalive(int fd, tcp_keepalive values, DWORD code = SIO_KEEPALIVE_VALS, DWORD size = sizeof(tcp_keepalive),
              LPWSAOVERLAPPED overlapped = nullptr) {
  // Starts at 7 so the check proves that a successful call wrote returned, with 0 output bytes.
  DWORD returned = 7;
  if (WSAIoctl(static_cast<SOCKET>(fd), code, &values, size, nullptr, 0, &returned, overlapped, nullptr) == 0) {
    EXPECT_EQ(returned, 0u);
    return 0;
  }
  return WSAGetLastError();
}

TEST(WinsockKeepAlive, SetsTheTimesInWholeSecondsOnAnyStreamSocket) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // A socket a library of the process opened, not Winsock.
  const int fd = ::socket(PF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct Case {
    ULONG time, interval;
    int idle, probe;
  };
  // Milliseconds become whole seconds, rounded up. 600000 gives 600, 1000 gives 1, 1500 gives 2, 1
  // gives 1 and 2001 gives 3. A time of 0 becomes 1, and the largest ULONG is capped at 32767.
  for (const Case& c : {Case{600000, 1000, 600, 1}, Case{1500, 1, 2, 1}, Case{0, 0, 1, 1},
                        Case{4294967295u, 2001, 32767, 3}}) {
    ASSERT_EQ(keepalive(fd, {1, c.time, c.interval}), 0);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.time;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.probe) << c.interval;
  }
  ASSERT_EQ(keepalive(fd, {0, 0, 0}), 0);
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

  OVERLAPPED overlapped{};
  // Three refused forms: an overlapped call, an unknown control code, and an input shorter than
  // tcp_keepalive.
  EXPECT_EQ(keepalive(fd, {1, 1000, 1000}, SIO_KEEPALIVE_VALS, sizeof(tcp_keepalive), &overlapped), WSAEINVAL);
  EXPECT_EQ(keepalive(fd, {1, 1000, 1000}, 0x98000001), WSAEINVAL);
  EXPECT_EQ(keepalive(fd, {1, 1000, 1000}, SIO_KEEPALIVE_VALS, 8), WSAEFAULT);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // For this control, a pipe and a datagram socket both count as not a socket.
  EXPECT_EQ(keepalive(pipe_ends[0], {1, 1000, 1000}), WSAENOTSOCK);
  const int datagram = ::socket(PF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(keepalive(datagram, {1, 1000, 1000}), WSAENOTSOCK);
  ::close(datagram);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  // After the last cleanup, even the stream socket that worked above is refused with
  // WSANOTINITIALISED.
  WSACleanup();
  EXPECT_EQ(keepalive(fd, {1, 1000, 1000}), WSANOTINITIALISED);
  ::close(fd);
}

}  // namespace
