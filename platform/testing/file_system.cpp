#include "kq/testing/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "kq/machine/machine.h"

namespace kq::testing {

bool keeps_user_xattrs(const std::string& folder) {
  std::string name = folder + "/.kq-xattr-probe-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  const bool kept = ::fsetxattr(fd, "user.kq.probe", "1", 1, 0) == 0;
  ::close(fd);
  ::unlink(name.c_str());
  return kept;
}

bool keeps_birth_time(const std::string& folder) {
  struct statx sx;
  return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
}

std::string lacks(const std::string& folder, const std::string& what) {
  struct statfs fs{};
  char type[32] = "unknown";
  if (::statfs(folder.c_str(), &fs) == 0)
    std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(fs.f_type));
  return "the file system of " + folder + " (type " + type + ") " + what;
}

std::string fs_without_library() { return machine::bin_dir() + "/libkq_fs_without.so"; }

}  // namespace kq::testing
