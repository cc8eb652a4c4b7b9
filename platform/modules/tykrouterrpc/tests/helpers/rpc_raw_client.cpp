// rpc_raw_client <socket path> <hex bytes>: connects as a plain Linux process (no
// process of the machine), writes the bytes and reads until the other side closes.
// Prints "connected" or "refused", then "closed <bytes received>" (or "timeout").
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string bytes;
  for (const char* p = argv[2]; p[0] && p[1]; p += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("refused\n");
    return 0;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  ssize_t sent = write(fd, bytes.data(), bytes.size());
  (void)sent;
  size_t received = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) {
      std::printf("timeout\n");
      return 0;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  std::printf("closed %zu\n", received);
  return 0;
}
