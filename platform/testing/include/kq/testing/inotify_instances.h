// Takes every inotify instance the host's user may still open (fs.inotify.max_user_instances,
// shared by all of the user's processes) and holds them until destroyed. Tests that use it
// run alone (kq_test SERIAL): every other process of the user gets none meanwhile.
#pragma once
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kq::testing {

class InotifyInstances {
 public:
  InotifyInstances() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    for (;;) {
      int fd = inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        break;
      }
      fds_.push_back(fd);
    }
    // Refused for the user, not for this process's open files, when a descriptor is left.
    int probe = ::dup(0);
    process_had_room_ = probe >= 0;
    if (probe >= 0) ::close(probe);
  }
  ~InotifyInstances() {
    for (int fd : fds_) ::close(fd);
  }
  InotifyInstances(const InotifyInstances&) = delete;
  InotifyInstances& operator=(const InotifyInstances&) = delete;

  // The user has none left (false when this process ran out of descriptors first).
  bool all_taken() const { return error_ == EMFILE && process_had_room_; }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  int error_ = 0;
  bool process_had_room_ = false;
};

}  // namespace kq::testing
