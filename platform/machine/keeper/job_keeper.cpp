// Ends the processes of a kill-on-close job once its creator is gone, however it went.
// Usage: kqjobkeeper <machine.db> <job id>, started by the job's creator with the read end
// of a pipe as its standard input. The creator holds the write end and never writes: the
// end of the input is the creator closing the job, or the kernel closing the creator's
// descriptors when it exits, is killed or crashes (as Windows closes a dead process's
// handles). The job's limits at that moment decide: with kill-on-close, every running
// process of the job ends with code 0.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/processes.h"

namespace {

constexpr int64_t kKillOnJobClose = 0x00002000;  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

using Key = std::pair<int64_t, int64_t>;  // pid, start

std::vector<Key> running_members(kq::machine::Connection& c, int64_t job) {
  std::vector<Key> out;
  auto& s = c.prepare("SELECT pid, start FROM processes WHERE job=?1 AND ended=0 ORDER BY rowid");
  s.bind(1, job);
  while (s.step()) out.emplace_back(s.int64(0), s.int64(1));
  s.reset();
  std::erase_if(out, [](const Key& k) { return !kq::machine::process_running(k.first, k.second); });
  return out;
}

// Ends one process: its code first, as TerminateProcess records it, then SIGKILL; returns
// once it is gone, so the next look at the job does not see it again.
void end_process(kq::machine::Connection& c, const Key& k) {
  int fd = pidfd_open(static_cast<pid_t>(k.first));
  if (fd < 0) return;
  if (kq::machine::process_start_time(k.first) == k.second) {
    {
      kq::machine::Transaction t(c);
      kq::machine::record_exit(c, k.first, k.second, 0);
      t.commit();
    }
    if (pidfd_send_signal(fd, SIGKILL) == 0) {
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Away from the creator: it reaps this first process at once, and what ends the
  // creator's session or process group does not end the keeper.
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  setsid();
  char buf[64];
  for (ssize_t n; (n = read(0, buf, sizeof buf)) != 0;)
    if (n < 0 && errno != EINTR) break;
  try {
    kq::machine::Connection c(argv[1]);
    const int64_t job = std::strtoll(argv[2], nullptr, 10);
    auto& s = c.prepare("SELECT limit_flags FROM jobs WHERE id=?1");
    s.bind(1, job);
    int64_t flags = s.step() ? s.int64(0) : 0;
    s.reset();
    if (!(flags & kKillOnJobClose)) return 0;
    // A member may start another process while it is being ended: look again until the
    // job is empty.
    for (int round = 0; round < 100; ++round) {
      auto members = running_members(c, job);
      if (members.empty()) break;
      for (const Key& k : members) end_process(c, k);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kqjobkeeper: %s\n", e.what());
    return 1;
  }
  return 0;
}
