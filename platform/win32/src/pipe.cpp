// Anonymous pipes over Linux pipes.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "threads.h"

namespace kq::win32 {

namespace {

// One end of a pipe. The read end keeps what PeekNamedPipe took out of the Linux pipe
// (a Linux pipe cannot be read without consuming) and hands it out first.
class PipeEnd : public IoObject {
 public:
  PipeEnd(int fd, bool reader) : fd_(fd), reader_(reader) {}
  ~PipeEnd() override { ::close(fd_); }

  bool read(void* buf, DWORD n, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    if (!reader_) return fail(ERROR_ACCESS_DENIED);
    {
      std::lock_guard lock(mu_);
      if (!peeked_.empty()) {
        DWORD k = static_cast<DWORD>(std::min<size_t>(n, peeked_.size()));
        std::memcpy(buf, peeked_.data(), k);
        peeked_.erase(0, k);
        if (done) *done = k;
        return true;
      }
    }
    if (n == 0) return true;
    SyncIo io;
    ssize_t r;
    do {
      // The wait, not the read, is where a reader blocks: CancelSynchronousIo can end it.
      if (!io.wait(fd_, POLLIN)) return false;
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(error_from_errno(errno));
    if (r == 0) return fail(ERROR_BROKEN_PIPE);  // every write end is closed
    if (done) *done = static_cast<DWORD>(r);
    return true;
  }

  bool write(const void* buf, DWORD n, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    if (reader_) return fail(ERROR_ACCESS_DENIED);
    SyncIo io;
    DWORD sent = 0;
    while (sent < n) {
      // Room for PIPE_BUF bytes once the pipe takes any: each write returns without
      // blocking, so a cancel is seen between them.
      if (!io.wait(fd_, POLLOUT)) break;
      ssize_t r = ::write(fd_, static_cast<const char*>(buf) + sent, std::min<DWORD>(n - sent, PIPE_BUF));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (done) *done = sent;
        return fail(errno == EPIPE ? ERROR_BROKEN_PIPE : error_from_errno(errno));
      }
      sent += static_cast<DWORD>(r);
    }
    if (done) *done = sent;
    return sent == n;
  }

  DWORD file_type() const override { return FILE_TYPE_PIPE; }
  int host_fd() const override { return fd_; }

  bool peek(void* buf, DWORD size, DWORD* read, DWORD* avail) {
    if (!reader_) return fail(ERROR_ACCESS_DENIED) != FALSE;
    std::lock_guard lock(mu_);
    // Take in whatever is waiting in the Linux pipe, without blocking.
    for (;;) {
      int pending = 0;
      if (ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) break;
      size_t at = peeked_.size();
      peeked_.resize(at + pending);
      ssize_t r = ::read(fd_, peeked_.data() + at, pending);
      peeked_.resize(at + (r > 0 ? r : 0));
      if (r <= 0) break;
    }
    if (peeked_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return fail(ERROR_BROKEN_PIPE) != FALSE;
    }
    DWORD k = static_cast<DWORD>(std::min<size_t>(size, peeked_.size()));
    if (buf && k) std::memcpy(buf, peeked_.data(), k);
    if (read) *read = buf ? k : 0;
    if (avail) *avail = static_cast<DWORD>(peeked_.size());
    return true;
  }

 private:
  int fd_;
  bool reader_;
  std::mutex mu_;
  std::string peeked_;
};

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES sa, DWORD size) {
  if (!read_end || !write_end) return fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(error_from_errno(errno));
  // A larger buffer when asked for (the Linux default of 64 KiB is the floor).
  if (size > 65536) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<DWORD>(size, 1 << 20)));
  bool inherit = sa && sa->bInheritHandle;
  *read_end = handle_insert(std::make_shared<PipeEnd>(fds[0], true), GENERIC_READ | SYNCHRONIZE, inherit);
  *write_end = handle_insert(std::make_shared<PipeEnd>(fds[1], false), GENERIC_WRITE | SYNCHRONIZE, inherit);
  return TRUE;
}

BOOL WINAPI PeekNamedPipe(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD avail, LPDWORD left) {
  auto pipe = handle_get_as<PipeEnd>(h);
  if (!pipe) return fail(ERROR_INVALID_HANDLE);
  if (left) *left = 0;
  return pipe->peek(buffer, size, read, avail) ? TRUE : FALSE;
}

}  // extern "C"
