// The file-system probes that decide whether a test runs or skips answer as the file
// system does: a direct system call on a file of the same folder is the truth.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kq/testing/file_system.h"

namespace {

// A user extended attribute set on a new file of the folder, then read back.
bool takes_user_xattr(const std::string& folder) {
  std::string name = folder + "/.kq-xattr-truth-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  char back[8] = {};
  const bool kept = ::fsetxattr(fd, "user.kq.truth", "yes", 3, 0) == 0 &&
                    ::fgetxattr(fd, "user.kq.truth", back, sizeof back) == 3 && std::string(back) == "yes";
  ::close(fd);
  ::unlink(name.c_str());
  return kept;
}

TEST(FileSystemProbes, UserExtendedAttributesAreKeptWhereADirectCallKeepsThem) {
  // The temp folder, and a memory file system (which keeps them on newer kernels only).
  for (const std::string& folder : {std::filesystem::temp_directory_path().string(), std::string("/dev/shm")}) {
    SCOPED_TRACE(folder);
    if (!std::filesystem::is_directory(folder)) continue;
    EXPECT_EQ(kq::testing::keeps_user_xattrs(folder), takes_user_xattr(folder));
  }
}

}  // namespace
