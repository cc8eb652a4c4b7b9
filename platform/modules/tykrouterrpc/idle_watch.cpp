// The watch of client connections that nobody reads: their callers read their replies
// themselves, so the I/O threads hear of such a socket only when it ends, or when bytes
// wait for room to go out.
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "transport_internal.h"

namespace rpcx::detail {

idle_watch& idle_watch::get() {
  static idle_watch* instance = new idle_watch;
  return *instance;
}

uint64_t idle_watch::add(const std::shared_ptr<connection>& c, int fd, std::string& why) {
  std::lock_guard<std::mutex> hold(lock_);
  uint64_t id = ++last_id_;
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    why = std::strerror(errno);
    return 0;
  }
  watched_[id] = c;
  return id;
}

void idle_watch::remove(uint64_t id, int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  watched_.erase(id);
}

bool idle_watch::watch(uint64_t id, int fd, bool room) {
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT | (room ? uint32_t{EPOLLOUT} : 0u);
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

idle_watch::idle_watch() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), descriptor_(io(), ::dup(epoll_fd_)) {
  post_to_strand([this] { wait(); });
}

void idle_watch::wait() {
  assert_in_strand();
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, in_strand([this](const error_code& error) {
    if (error) return;
    std::array<epoll_event, 64> events;
    int n;
    do {
      n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<connection> c;
        {
          std::lock_guard<std::mutex> hold(lock_);
          auto found = watched_.find(events[i].data.u64);
          if (found != watched_.end()) c = found->second.lock();
        }
        if (!c) continue;
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          c->read_idle();
        } else if (watch(events[i].data.u64, c->fd_, false)) {
          c->write_next();
        } else {
          c->close(std::string("the connection cannot be watched: ") + std::strerror(errno));
        }
      }
    } while (n == static_cast<int>(events.size()));
    wait();
  }));
}

}  // namespace rpcx::detail
