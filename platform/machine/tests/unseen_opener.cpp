// The next opener of a machine that cannot read /proc of a process that runs: it sweeps
// the ends nobody of the machine waited for, as an opener does, after it was made unable
// to see. Usage: kq_unseen_opener <database> no-descriptor-left|hidepid
//   no-descriptor-left  every descriptor it may have is taken (EMFILE)
//   hidepid             in a mount namespace of its own, /proc mounted hidepid=2, as
//                       nobody: no process of another user shows (run as root)
// Exits 0 once swept; otherwise with the step that failed, saying why.
#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "kq/machine/db.h"
#include "kq/machine/processes.h"

namespace {

int failed(int step, const char* what) {
  std::fprintf(stderr, "kq_unseen_opener: %s: %s\n", what, std::strerror(errno));
  return step;
}

int open_unseeing(const std::string& db_file, const std::string& how) {
  kq::machine::Connection c(db_file);
  // Its log and index open now: the sweep then needs no descriptor of its own.
  c.exec("SELECT count(*) FROM processes");
  if (how == "hidepid") {
    if (::unshare(CLONE_NEWNS) != 0) return failed(10, "unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(11, "private mounts");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
      return failed(12, "mount /proc hidepid=2");
    // The open database still serves once no process of root's shows.
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      return failed(13, "become nobody");
  } else if (how == "no-descriptor-left") {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return failed(14, "limit descriptors");
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) return failed(15, "take every descriptor");
  } else {
    std::fprintf(stderr, "kq_unseen_opener: no such way: %s\n", how.c_str());
    return 2;
  }
  kq::machine::record_unseen_ends(c, db_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kq_unseen_opener <database> no-descriptor-left|hidepid\n", stderr);
    return 2;
  }
  try {
    return open_unseeing(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq_unseen_opener: %s\n", e.what());
    return 20;
  }
}
