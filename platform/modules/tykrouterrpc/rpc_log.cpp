#include "rpc_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "kq/machine/machine.h"

namespace rpcx {

namespace {
constexpr off_t kMaxLog = 1024 * 1024;
}  // namespace

void rpc_log(const std::string& text) {
  try {
    std::string root = kq::machine::existing_root();
    if (root.empty()) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " [" + std::to_string(getpid()) + "] " + text + "\n";
    std::string path = root + "/run/rpc.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // At 1 MiB the log starts anew; the previous one is kept as rpc.log.1.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxLog) {
      ::close(fd);
      ::rename(path.c_str(), (path + ".1").c_str());
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
    }
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  } catch (...) {
    // A log line is never worth a failure.
  }
}

}  // namespace rpcx
