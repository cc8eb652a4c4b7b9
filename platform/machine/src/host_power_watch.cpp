#include "kq/machine/host_power_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"

namespace fs = std::filesystem;

namespace kq::machine::power {

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr uint32_t kSupplyEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

// A folder under /sys is the kernel's: its attributes raise no file events, its devices
// raise uevents.
bool kernel_folder(const std::string& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return !ec && real.string().rfind("/sys/", 0) == 0;
}

// The kernel's device events (the socket udev listens on), of this process's own.
int open_uevents() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's broadcast
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads every pending uevent; true when one was the power_supply subsystem's (or some
// were lost to an overflow).
bool drain_uevents(int fd) {
  bool ours = false;
  char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) ours = true;
      else break;
      continue;
    }
    if (from.nl_pid != 0) continue;  // only the kernel's own messages
    buf[n] = '\0';
    // "action@devpath", then "KEY=value" fields, each ended by a zero byte.
    for (char* p = buf; p < buf + n; p += std::strlen(p) + 1)
      if (std::strcmp(p, "SUBSYSTEM=power_supply") == 0) ours = true;
  }
  return ours;
}

// Watches the folder (supplies come and go) and each supply's files; returns the
// folder's watch, or -1.
int watch_tree(int fd, const std::string& folder) {
  int top = inotify_add_watch(fd, folder.c_str(), kFolderEvents);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_directory(ec)) inotify_add_watch(fd, e.path().c_str(), kSupplyEvents);
  return top;
}

// Reads every pending inotify event; *supplies_moved when the folder's own entries changed.
bool drain_inotify(int fd, int top, bool* supplies_moved) {
  alignas(inotify_event) char buf[4096];
  bool any = false;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      any = true;
      if (e->wd == top || (e->mask & IN_Q_OVERFLOW)) *supplies_moved = true;
      p += sizeof(inotify_event) + e->len;
    }
  }
  return any;
}

class Watcher {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // leaked: it may be released while statics are destroyed
    return *w;
  }

  void hold() {
    std::lock_guard life(life_mu_);
    if (holders_++ > 0) return;
    try {
      wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
      stop_ = false;
      recheck_ = true;
      feed_ = ChangeFeed::subscribe([this](const Change& ch) {
        if (ch.kind == "facility.battery" || ch.kind == ChangeFeed::kChangesLost) wake(true);
      });
      static bool hooked = [] { return std::atexit([] { Watcher::get().end(); }) == 0; }();
      (void)hooked;
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host power watch exception: %s\n", e.what());
      end_locked();
    }
  }

  void release() {
    std::lock_guard life(life_mu_);
    if (holders_ > 0 && --holders_ == 0) end_locked();
  }

  HostPowerWatch::Status status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void end() {
    std::lock_guard life(life_mu_);
    end_locked();
  }

  void end_locked() {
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
    std::lock_guard lock(mu_);
    status_ = {};
  }

  void wake(bool recheck) {
    if (recheck) recheck_ = true;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // Watches what the machine's source names now (nothing for a simulated source).
  void configure() {
    std::string folder;
    {
      auto& c = db();
      Transaction t(c, false);
      State st = state(c);
      if (st.source == "host") folder = st.host_path;
    }
    if (folder == folder_ && host_fd_ >= 0) return;
    close_host();
    if (folder.empty()) return;
    HostPowerWatch::Means means;
    if (kernel_folder(folder)) {
      host_fd_ = open_uevents();
      means = HostPowerWatch::Means::kernel_events;
    } else {
      host_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (host_fd_ >= 0) top_ = watch_tree(host_fd_, folder);
      means = HostPowerWatch::Means::file_events;
    }
    if (host_fd_ < 0) {
      std::fprintf(stderr, "host power watch: cannot watch %s: %s\n", folder.c_str(), std::strerror(errno));
      return;
    }
    folder_ = folder;
    means_ = means;
    std::lock_guard lock(mu_);
    status_.means = means;
    status_.folder = folder;
  }

  void close_host() {
    if (host_fd_ >= 0) close(host_fd_);
    host_fd_ = top_ = -1;
    folder_.clear();
    means_ = HostPowerWatch::Means::none;
    std::lock_guard lock(mu_);
    status_ = {};
  }

  // Compares the host with what the machine last told, after the watch is in place, so
  // no change falls between the two.
  void announce() {
    if (host_fd_ < 0) return;
    Readings seen;
    announce_host(&seen);
    std::lock_guard lock(mu_);
    if (status_.means != HostPowerWatch::Means::none) status_.reading = std::move(seen);
  }

  void run() {
    pthread_setname_np(pthread_self(), "kq-host-power");
    for (;;) {
      try {
        if (recheck_.exchange(false)) {
          configure();
          announce();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "host power watch exception: %s\n", e.what());
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {host_fd_, POLLIN, 0}};
      if (stop_) break;
      if (poll(fds, host_fd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (stop_) break;
      uint64_t v;
      while (read(wake_fd_, &v, sizeof v) > 0) {
      }
      if (host_fd_ < 0 || !fds[1].revents) continue;
      try {
        bool changed = false;
        if (means_ == HostPowerWatch::Means::kernel_events) {
          changed = drain_uevents(host_fd_);
        } else {
          bool supplies_moved = false;
          changed = drain_inotify(host_fd_, top_, &supplies_moved);
          if (supplies_moved) top_ = watch_tree(host_fd_, folder_);
        }
        if (changed) announce();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "host power watch exception: %s\n", e.what());
      }
    }
    close_host();
  }

  std::mutex life_mu_;  // holders, start and end
  int holders_ = 0;
  std::thread thread_;
  uint64_t feed_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recheck_{false};

  // The thread's own.
  int host_fd_ = -1;
  int top_ = -1;
  std::string folder_;
  HostPowerWatch::Means means_ = HostPowerWatch::Means::none;

  std::mutex mu_;  // status_
  HostPowerWatch::Status status_;
};

}  // namespace

HostPowerWatch::HostPowerWatch() { Watcher::get().hold(); }
HostPowerWatch::~HostPowerWatch() { Watcher::get().release(); }
HostPowerWatch::Status HostPowerWatch::status() { return Watcher::get().status(); }

}  // namespace kq::machine::power
