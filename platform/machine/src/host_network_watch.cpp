#include "kq/machine/host_network_watch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
  uint64_t stores_tried() const { return tries_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;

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
    if (!host::drain_events(fd_)) return;
    if (retry_at_ == Clock::time_point::max()) return store();
    // A store waits for its retry, which reads the whole host: the messages only bring it
    // no nearer, so a host that keeps changing costs no more tries than a quiet one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - Clock::now()).count();
    if (left <= 0) store();
    else recheck_after_ms_ = static_cast<int>(left);
  }

  // Stores what the host has now. A store that fails (the database busy past its
  // time-out, or refusing writes) is tried again, soon at first, then at most once every
  // kLastRetryMs until one succeeds: the messages that told of the change are already
  // drained, nothing else would bring it. Only the first failure and the recovery are
  // logged.
  void store() {
    recheck_after_ms_ = -1;
    retry_at_ = Clock::time_point::max();
    if (fd_ < 0) return;
    tries_.fetch_add(1, std::memory_order_relaxed);
    try {
      refresh_host();
      current_ = true;
      following_ = true;
      if (failures_ > 0)
        std::fprintf(stderr, "host network watch: stored the host's network again after %u failed tries\n", failures_);
      failures_ = 0;
    } catch (const std::exception& e) {
      current_ = false;
      if (failures_++ == 0)
        std::fprintf(stderr, "host network watch: cannot store the host's network (tried again until it can): %s\n",
                     e.what());
      const int delay = std::min(kFirstRetryMs << std::min(failures_ - 1, 5u), kLastRetryMs);
      retry_at_ = Clock::now() + std::chrono::milliseconds(delay);
      recheck_after_ms_ = delay;
    }
  }

  void closing() override {
    failures_ = 0;
    retry_at_ = Clock::time_point::max();
    following_ = false;
    current_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    listening_ = false;
  }

  static constexpr int kFirstRetryMs = 50, kLastRetryMs = 1000;
  int fd_ = -1;  // the thread's own
  // Failed stores in a row, and when the next is tried (max: none waits).
  unsigned failures_ = 0;
  Clock::time_point retry_at_ = Clock::time_point::max();
  std::atomic<uint64_t> tries_{0};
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
uint64_t HostNetworkWatch::stores_tried() { return Watcher::get().stores_tried(); }

}  // namespace kq::machine::network
