// The host's sockets behind Winsock's socket calls (winsock.cpp): apart, because the host's
// socket headers and Windows's declare the same names. Addresses come in Windows's layout
// (SOCKADDR_IN, SOCKADDR_IN6: the family in the first two bytes, AF_INET6 is 23); every
// call answers 0 or a Winsock error code.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kq::win32::host_sockets {

// Windows's address families and socket types in, a host descriptor out.
int open(int family, int type, int protocol, int* fd);
int connect(int fd, const void* address, int length);
int send(int fd, const void* data, int size, int flags, const void* address, int length, int* sent);
// A datagram longer than `size` fills the buffer and answers WSAEMSGSIZE.
int receive(int fd, void* data, int size, int flags, int* received);
// 0 milliseconds: no time-out.
int set_timeout(int fd, bool receiving, uint32_t milliseconds);
void close(int fd);
// True for a stream socket descriptor, whoever opened it.
bool is_stream(int fd);
// SO_KEEPALIVE on or off; with it on, the idle time and the probe interval in seconds.
int set_keepalive(int fd, bool on, int idle_seconds, int interval_seconds);

}  // namespace kq::win32::host_sockets
