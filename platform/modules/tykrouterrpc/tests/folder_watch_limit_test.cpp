// The endpoints folder's watch on a host whose user has no inotify instance left: the
// folder is listed on a timer instead, and a peer's endpoint still appears. The test takes
// the user's instances, so it runs alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kq/testing/arrivals.h"
#include "kq/testing/inotify_instances.h"
#include "transport.h"

namespace {

void make_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(FolderWatchLimit, WithoutAnInotifyInstanceNewNamesAndFilesMadeAnewStillAppear) {
  std::string folder = (std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")) + "/kq-watch-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  make_file(folder + "/old");
  make_file(folder + "/kept");
  {
    kq::testing::InotifyInstances taken;
    if (!taken.all_taken())
      GTEST_SKIP() << "this host lets a process hold more inotify instances than its open files (" << taken.count()
                   << " held)";
    kq::testing::Arrivals<std::string> appeared;
    auto watch = rpcx::watch_folder(folder, [&](const std::string& name) { appeared.add(name); });
    ASSERT_NE(watch, nullptr);
    make_file(folder + "/.hidden");
    make_file(folder + "/new");
    ASSERT_TRUE(appeared.wait_until_has("new"));
    // Gone and made again between two listings: a new file under an old name.
    std::string moved = folder + "/.old";
    make_file(moved);
    ASSERT_EQ(std::rename(moved.c_str(), (folder + "/old").c_str()), 0);
    ASSERT_TRUE(appeared.wait_until_has("old"));
    watch.reset();
    EXPECT_EQ(appeared.values(), (std::vector<std::string>{"new", "old"})) << "names there before, hidden or unchanged";
  }
  for (const char* name : {"old", "kept", "new", ".hidden"}) std::remove((folder + "/" + name).c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
