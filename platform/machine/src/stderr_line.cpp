#include "kq/machine/stderr_line.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kq::machine {

namespace {

// Writes once, EINTR aside; a part written is as far as it goes.
void write_once(int fd, const char* data, size_t size) {
  ssize_t n;
  do n = ::write(fd, data, size);
  while (n < 0 && errno == EINTR);
}

}  // namespace

// O_NONBLOCK set on descriptor 2 would change the open file description every process
// sharing it writes through (a shell, the siblings), for as long as it is set. So a pipe or
// a terminal is opened anew through /proc/self/fd/2: a description of this write's own,
// non-blocking, where a line of up to PIPE_BUF bytes goes whole or fails with EAGAIN. A
// socket takes MSG_DONTWAIT per call. A regular file waits for no reader, and keeps its
// offset (appending or not) only in the shared description: it is written as it is.
void stderr_write_now(const char* data, size_t size) {
  struct stat st {};
  if (size == 0 || ::fstat(2, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    ssize_t n;
    do n = ::send(2, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    write_once(2, data, size);
    return;
  }
  const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    write_once(own, data, size);
    ::close(own);
    return;
  }
  // Not to be opened anew (no /proc, another user's pipe, no reader left): written only
  // when it has room now. Another writer may still take that room first; this is the
  // rare case, and the one way left short of dropping every line.
  pollfd room{2, POLLOUT, 0};
  if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) && !(room.revents & (POLLERR | POLLHUP)))
    write_once(2, data, std::min<size_t>(size, PIPE_BUF));
}

void stderr_line(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) stderr_write_now(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace kq::machine
