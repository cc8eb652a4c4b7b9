#include "host_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "kq/machine/change_feed.h"

namespace kq::machine {

namespace {

// The watchers a process made, ended before its statics go (a holder may be a static).
std::mutex g_watchers_mu;
std::vector<HostWatchThread*>* g_watchers = nullptr;

void end_all() {
  std::vector<HostWatchThread*> all;
  {
    std::lock_guard lock(g_watchers_mu);
    if (g_watchers) all = *g_watchers;
  }
  for (HostWatchThread* w : all) w->end();
}

}  // namespace

HostWatchThread::HostWatchThread(std::string thread_name, std::string follow)
    : thread_name_(std::move(thread_name)), follow_(std::move(follow)) {}

void HostWatchThread::hold() {
  std::lock_guard life(life_mu_);
  if (holders_++ > 0) return;
  try {
    if (!exit_hooked_) {
      std::lock_guard lock(g_watchers_mu);
      if (!g_watchers) {
        g_watchers = new std::vector<HostWatchThread*>;  // leaked: read at exit
        std::atexit(end_all);
      }
      g_watchers->push_back(this);
      exit_hooked_ = true;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    stop_ = false;
    recheck_ = true;
    feed_ = ChangeFeed::subscribe([this](const Change& ch) {
      if (ch.kind == follow_ || ch.kind == ChangeFeed::kChangesLost) wake(true);
    });
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", thread_name_.c_str(), e.what());
    end_locked();
  }
}

void HostWatchThread::release() {
  std::lock_guard life(life_mu_);
  if (holders_ > 0 && --holders_ == 0) end_locked();
}

void HostWatchThread::end() {
  std::lock_guard life(life_mu_);
  end_locked();
}

void HostWatchThread::end_locked() {
  if (feed_) ChangeFeed::unsubscribe(feed_);
  feed_ = 0;
  if (thread_.joinable()) {
    stop_ = true;
    wake(false);
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void HostWatchThread::wake(bool recheck) {
  if (recheck) recheck_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void HostWatchThread::run() {
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  int host_fd = -1;
  for (;;) {
    try {
      if (recheck_.exchange(false)) host_fd = reconfigure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s exception: %s\n", thread_name_.c_str(), e.what());
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {host_fd, POLLIN, 0}};
    if (stop_) break;
    int ready = poll(fds, host_fd >= 0 ? 2 : 1, recheck_after_ms_);
    if (ready < 0 && errno != EINTR) break;
    if (stop_) break;
    if (ready == 0) recheck_ = true;
    uint64_t v;
    while (read(wake_fd_, &v, sizeof v) > 0) {
    }
    if (host_fd < 0 || !fds[1].revents) continue;
    try {
      readable();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s exception: %s\n", thread_name_.c_str(), e.what());
    }
  }
  closing();
}

}  // namespace kq::machine
