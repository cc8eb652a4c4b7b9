#include "kq/machine/host_power_watch.h"

#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host_watch.h"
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

class Watcher final : public HostWatchThread {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // leaked: it may be released while statics are destroyed
    return *w;
  }

  HostPowerWatch::Status status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  Watcher() : HostWatchThread("kq-host-power", "facility.battery") {}

  // Watches what the machine's source names now (nothing for a simulated source), then
  // compares the host with what the machine last told, after the watch is in place, so
  // no change falls between the two.
  int reconfigure() override {
    configure();
    // A folder without a watch is read again on a timer; so is one whose reading failed
    // (a busy database), whatever its watch: the descriptor returned is the one in place.
    recheck_after_ms_ = host_fd_ < 0 && means_ == HostPowerWatch::Means::file_events ? kUnwatchedReadMs : -1;
    try {
      announce();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host power watch: cannot read %s: %s\n", folder_.c_str(), e.what());
      recheck_after_ms_ = kUnwatchedReadMs;
    }
    return host_fd_;
  }

  void readable() override {
    bool changed = false;
    if (means_ == HostPowerWatch::Means::kernel_events) {
      changed = drain_uevents(host_fd_);
    } else {
      bool supplies_moved = false;
      changed = drain_inotify(host_fd_, top_, &supplies_moved);
      if (supplies_moved) top_ = watch_tree(host_fd_, folder_);
    }
    if (changed) announce();
  }

  void closing() override { close_host(); }

  void configure() {
    std::string folder;
    {
      auto& c = db();
      Transaction t(c, false);
      State st = state(c);
      if (st.source == "host") folder = st.host_path;
    }
    if (folder == folder_) {
      // A folder read on a timer is watched once an inotify instance is free.
      if (host_fd_ < 0 && means_ == HostPowerWatch::Means::file_events) watch_files(folder);
      return;
    }
    close_host();
    if (folder.empty()) return;
    HostPowerWatch::Means means;
    if (kernel_folder(folder)) {
      host_fd_ = open_uevents();
      means = HostPowerWatch::Means::kernel_events;
      if (host_fd_ < 0) {
        std::fprintf(stderr, "host power watch: cannot watch %s: %s\n", folder.c_str(), std::strerror(errno));
        return;
      }
    } else {
      watch_files(folder);
      means = HostPowerWatch::Means::file_events;
    }
    folder_ = folder;
    means_ = means;
    std::lock_guard lock(mu_);
    status_.means = means;
    status_.folder = folder;
  }

  // inotify instances are a per-user resource that a host running many machines'
  // processes can use up: without one the folder is read every 50 ms instead.
  void watch_files(const std::string& folder) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int top = fd >= 0 ? watch_tree(fd, folder) : -1;
    if (fd >= 0 && top < 0) {
      close(fd);
      fd = -1;
    }
    host_fd_ = fd;
    top_ = top;
  }

  void close_host() {
    if (host_fd_ >= 0) close(host_fd_);
    host_fd_ = top_ = -1;
    folder_.clear();
    means_ = HostPowerWatch::Means::none;
    std::lock_guard lock(mu_);
    status_ = {};
  }

  void announce() {
    if (means_ == HostPowerWatch::Means::none) return;
    Readings seen;
    announce_host(&seen);
    std::lock_guard lock(mu_);
    if (status_.means != HostPowerWatch::Means::none) status_.reading = std::move(seen);
  }

  static constexpr int kUnwatchedReadMs = 50;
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
