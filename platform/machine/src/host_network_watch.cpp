#include "kq/machine/host_network_watch.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_network.h"
#include "host_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"

namespace kq::machine::network {

namespace {

class Watcher final : public HostWatchThread {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // leaked: it may be released while statics are destroyed
    return *w;
  }
  bool listening() const { return listening_; }
  bool following() const { return following_; }
  bool current() const { return current_; }

 private:
  Watcher() : HostWatchThread("kq-host-net", "facility.network") {}

  // The socket is bound before the host is read, so no change falls between the two.
  int reconfigure() override {
    const bool host = source(db()) == "host";
    if (host && fd_ < 0) {
      fd_ = host::open_events();
      if (fd_ < 0) std::fprintf(stderr, "host network watch: cannot listen: %s\n", std::strerror(errno));
    } else if (!host) {
      closing();
    }
    listening_ = fd_ >= 0;
    store();
    return fd_;
  }

  void readable() override {
    if (host::drain_events(fd_)) store();
  }

  // Stores what the host has now. A store that fails (the database busy past its
  // time-out) is tried again every kRetryMs until one succeeds: the messages that told
  // of the change are already drained, nothing else would bring it.
  void store() {
    recheck_after_ms_ = -1;
    if (fd_ < 0) return;
    try {
      refresh_host();
      current_ = true;
      following_ = true;
    } catch (const std::exception& e) {
      current_ = false;
      std::fprintf(stderr, "host network watch: cannot store the host's network: %s\n", e.what());
      recheck_after_ms_ = kRetryMs;
    }
  }

  void closing() override {
    following_ = false;
    current_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    listening_ = false;
  }

  static constexpr int kRetryMs = 50;
  int fd_ = -1;  // the thread's own
  std::atomic<bool> listening_{false};
  // A store succeeded since the socket was bound: from then on every change reaches the
  // document (retried) and is announced.
  std::atomic<bool> following_{false};
  // And the last one succeeded.
  std::atomic<bool> current_{false};
};

}  // namespace

HostNetworkWatch::HostNetworkWatch() { Watcher::get().hold(); }
HostNetworkWatch::~HostNetworkWatch() { Watcher::get().release(); }
bool HostNetworkWatch::listening() { return Watcher::get().listening(); }
bool HostNetworkWatch::following() { return Watcher::get().following(); }
bool HostNetworkWatch::current() { return Watcher::get().current(); }

}  // namespace kq::machine::network
