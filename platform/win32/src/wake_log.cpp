#include "wake_log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync.h"

namespace kq::win32::wake_log {

namespace {

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("KQ_WAKE_LOG");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

// The main program's file: the loader names it by its argv[0], a Windows path here.
const std::string& program_file() {
  static const std::string file = [] {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  }();
  return file;
}

void append_frame(std::string& line, const void* address) {
  Dl_info info{};
  char text[64];
  if (address && dladdr(address, &info) && info.dli_fname) {
    std::snprintf(text, sizeof text, "@0x%zx",
                  static_cast<size_t>(static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase)));
    line += '\t';
    line += info.dli_fname[0] == '/' ? info.dli_fname : program_file();
    line += text;
  } else {
    std::snprintf(text, sizeof text, "\t?@%p", address);
    line += text;
  }
}

}  // namespace

bool on() { return log_fd() >= 0; }

std::vector<void*> stack_here() {
  if (!on()) return {};
  void* frames[24];
  int n = ::backtrace(frames, 24);
  // Without this function itself.
  return n > 1 ? std::vector<void*>(frames + 1, frames + n) : std::vector<void*>{};
}

void write(const char* kind, const void* first, const std::vector<void*>& frames) {
  int fd = log_fd();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  char head[112];
  std::snprintf(head, sizeof head, "%lld\t%d\t%u\t%s\t%s",
                static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, static_cast<int>(::getpid()),
                current_tid(), name, kind);
  std::string line = head;
  if (first) append_frame(line, first);
  for (const void* frame : frames) append_frame(line, frame);
  line += '\n';
  // One write: lines of several threads do not mix.
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace kq::win32::wake_log
