// The thread a process runs while it watches a host source (power, network): started by
// the first holder, ended by the last, woken by the host's descriptor and by the change
// feed's rows of one kind (the source changed) or lost rows, and by a timer only while
// it has nothing to wait on that would tell it. The feed's callback only wakes it; its work runs on
// the thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kq::machine {

class HostWatchThread {
 public:
  // follow: the change-log kind that says the source changed ("facility.battery").
  HostWatchThread(std::string thread_name, std::string follow);
  void hold();
  void release();
  // Ends the thread whatever the holders (the process exits).
  void end();

 protected:
  ~HostWatchThread() = default;
  // On the thread, at its start and after each followed change: (re)opens what to watch
  // and looks at the host; returns the descriptor to wait on, or -1 for none.
  virtual int reconfigure() = 0;
  // On the thread: the descriptor is readable.
  virtual void readable() = 0;
  // On the thread as it ends: closes what reconfigure opened.
  virtual void closing() = 0;
  // Set by reconfigure when nothing would tell it of a change it needs (no inotify
  // instance left, or a reading of the host that failed): the thread reconfigures again
  // after this many ms; -1 waits for the descriptor and the feed alone.
  int recheck_after_ms_ = -1;

 private:
  void end_locked();
  void wake(bool recheck);
  void run();

  const std::string thread_name_, follow_;
  std::mutex life_mu_;  // holders, start and end
  int holders_ = 0;
  std::thread thread_;
  uint64_t feed_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recheck_{false};
  bool exit_hooked_ = false;  // under life_mu_
};

}  // namespace kq::machine
