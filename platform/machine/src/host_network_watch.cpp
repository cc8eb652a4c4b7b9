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
    // A reading that fails (a busy database) is tried again shortly; the descriptor in
    // place is returned either way, so the thread waits on the right one.
    recheck_after_ms_ = -1;
    try {
      if (fd_ >= 0) refresh_host();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host network watch: cannot read the host: %s\n", e.what());
      recheck_after_ms_ = kRetryMs;
    }
    return fd_;
  }

  void readable() override {
    if (host::drain_events(fd_)) refresh_host();
  }

  void closing() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    listening_ = false;
  }

  static constexpr int kRetryMs = 50;
  int fd_ = -1;  // the thread's own
  std::atomic<bool> listening_{false};
};

}  // namespace

HostNetworkWatch::HostNetworkWatch() { Watcher::get().hold(); }
HostNetworkWatch::~HostNetworkWatch() { Watcher::get().release(); }
bool HostNetworkWatch::listening() { return Watcher::get().listening(); }

}  // namespace kq::machine::network
