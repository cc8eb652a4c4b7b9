// The sweep of the delete-on-close files of an owner that ended: it removes the owner's
// file only while it can tell that file from another made since in its name and inode
// number (a file system hands a freed number out again at once, and a birth time moves by
// the clock's tick only). The owner is a real process of the machine opening its file
// through CreateFileW; what its file system keeps is taken away by a preloaded library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kq/machine/delete_on_close.h"
#include "kq/machine/machine.h"
#include "kq/testing/environment.h"
#include "kq/testing/file_system.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::HostProcess;

enum class Then {
  killed,                // the owner is killed and its file stays as it was
  killed_new_file,       // the owner is killed and a file of another program takes its name and inode
  exits_holding_it,      // the owner calls ExitProcess with the file still open
};

struct SweepCase {
  const char* name;
  const char* without;  // what the owner's file system keeps not (KQ_FS_WITHOUT)
  Then then;
  bool removed;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

// What the sweep, run here, writes on standard error.
template <class Sweep>
std::string stderr_of(Sweep sweep) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  sweep();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) text.append(buf, n);
  std::fclose(capture);
  return text;
}

class DeleteOnCloseSweep : public kq::testing::MachineTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(DeleteOnCloseSweep, RemovesTheOwnersFileOnlyWhenItCanTellItFromAnother) {
  const SweepCase& c = GetParam();
  const std::string without = c.without;
  // What the case takes from the real file system (the rest the preloaded library hides).
  const std::string folder = root() + "/drive_c/Windows/Temp";
  if (without.find("user_xattr") == std::string::npos && !kq::testing::keeps_user_xattrs(folder)) {
    GTEST_SKIP() << kq::testing::lacks(folder, "keeps no user extended attributes");
  }
  if (without.find("birth_time") == std::string::npos && !kq::testing::keeps_birth_time(folder)) {
    GTEST_SKIP() << kq::testing::lacks(folder, "keeps no birth time");
  }

  const std::string host = folder + "/kdoc.tmp";
  std::unique_ptr<HostProcess> owner;
  {
    const std::string library = kq::testing::fs_without_library();
    kq::testing::ScopedEnvironment env(
        without.empty() ? std::vector<std::pair<const char*, const char*>>{}
                        : std::vector<std::pair<const char*, const char*>>{{"LD_PRELOAD", library.c_str()},
                                                                           {"KQ_FS_WITHOUT", without.c_str()}});
    owner = std::make_unique<HostProcess>("kq_file_holder",
                                          std::vector<std::string>{"C:\\Windows\\Temp\\kdoc.tmp", "rw", "rwd", "delete"});
  }
  std::string line;
  ASSERT_TRUE(owner->read_line(&line));
  ASSERT_EQ(line, "ready");
  struct stat held;
  ASSERT_EQ(::stat(host.c_str(), &held), 0);
  // What the library hides, the owner did not get: its file has no token.
  char token[64];
  EXPECT_EQ(::getxattr(host.c_str(), "user.kq.delete_token", token, sizeof token) > 0,
            without.find("user_xattr") == std::string::npos);

  if (c.then == Then::exits_holding_it) {
    owner->write_line("exit");
    EXPECT_EQ(owner->wait(), 0);
  } else {
    owner->kill(SIGKILL);
    EXPECT_EQ(owner->wait(), 128 + SIGKILL);
  }
  if (c.then == Then::killed_new_file) {
    // Another program's file in the same name, inode number and birth time (made within
    // the clock's tick): all that can tell it from the owner's is that it has no token.
    if (::removexattr(host.c_str(), "user.kq.delete_token") != 0) {
      ASSERT_EQ(errno, ENODATA);
    }
    const int fd = ::open(host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a file of its own", 17), 17);
    ::close(fd);
  }

  // The next process to open the machine sweeps what ended owners left.
  const std::string said = stderr_of([] { kq::machine::remove_orphaned_delete_on_close(kq::machine::db()); });
  struct stat now;
  const bool there = ::stat(host.c_str(), &now) == 0;
  EXPECT_EQ(there, !c.removed) << said;
  if (there) {
    EXPECT_EQ(now.st_ino, held.st_ino);
    if (c.then == Then::killed_new_file) {
      EXPECT_EQ(file_content(L"C:\\Windows\\Temp\\kdoc.tmp"), "a file of its own");
    }
  }
  // A file left because nothing tells it apart is named, with why; the record goes either
  // way, so a later sweep says nothing more.
  const bool untold = without.find("user_xattr") != std::string::npos &&
                      without.find("birth_time") != std::string::npos && c.then != Then::exits_holding_it;
  EXPECT_EQ(said.find(host + " of ended process " + std::to_string(owner->pid()) + " left in place") !=
                std::string::npos,
            untold)
      << said;
  if (untold) {
    EXPECT_NE(said.find("neither a token (a user extended attribute) nor a birth time"), std::string::npos) << said;
  }
  EXPECT_EQ(stderr_of([] { kq::machine::remove_orphaned_delete_on_close(kq::machine::db()); }), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeleteOnCloseSweep,
    ::testing::Values(
        // The file system as it is: the token tells the owner's file from a new one whose
        // inode number and birth time are the same.
        SweepCase{"TheKilledOwnersFile", "", Then::killed, true},
        SweepCase{"ANewFileInItsInodeBornInTheSameTick", "", Then::killed_new_file, false},
        // Without extended attributes the birth time tells them apart.
        SweepCase{"BirthTimeAloneTheKilledOwnersFile", "user_xattr", Then::killed, true},
        // With neither, nothing does: the file stays (the killed owner's own would too,
        // the sweep sees the same), and the sweep says why.
        SweepCase{"NeitherANewFileInItsNameAndInode", "user_xattr,birth_time", Then::killed_new_file, false},
        // An owner that still holds its file at its exit knows it is its own.
        SweepCase{"NeitherTheOwnersExitWithTheFileOpen", "user_xattr,birth_time", Then::exits_holding_it, true}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
