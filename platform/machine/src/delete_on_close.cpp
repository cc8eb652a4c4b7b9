#include "kq/machine/delete_on_close.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kq/machine/processes.h"

namespace kq::machine {

namespace {

constexpr const char* kTokenXattr = "user.kq.delete_token";
constexpr size_t kTokenBytes = 16;

struct Record {
  int64_t id;
  std::string host;
  FileMark mark;
  int64_t pid, start;
};

std::vector<Record> read_records(Statement& s) {
  std::vector<Record> out;
  while (s.step())
    out.push_back(Record{s.int64(0), s.text(1), FileMark{s.int64(2), s.int64(3), s.int64(4), s.text(5)}, s.int64(6),
                         s.int64(7)});
  s.reset();
  return out;
}

int64_t birth_of(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return 0;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

std::string token_of(int fd) {
  char buf[2 * kTokenBytes + 1];
  ssize_t n = fgetxattr(fd, kTokenXattr, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A descriptor opened with O_PATH takes no xattr calls of its own: its /proc name does.
std::string token_of_path_fd(int fd) {
  char name[32], buf[2 * kTokenBytes + 1];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  ssize_t n = getxattr(name, kTokenXattr, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

enum class Identity { same, other, unknown };

// Whether the file open as `fd` is the one `m` marks. A mark with neither token nor birth
// time holds only the device and inode number, which a new file may have been given.
Identity identify(int fd, const struct stat& st, const FileMark& m) {
  if (static_cast<int64_t>(st.st_dev) != m.dev || static_cast<int64_t>(st.st_ino) != m.ino) return Identity::other;
  if (m.birth && birth_of(fd) != m.birth) return Identity::other;
  if (!m.token.empty()) return token_of_path_fd(fd) == m.token ? Identity::same : Identity::other;
  return m.birth ? Identity::same : Identity::unknown;
}

// Whether a descriptor of this process other than `except` holds the inode of `st`: while
// one does, no other file can have been given its number.
bool held_here(const struct stat& st, int except) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool held = false;
  while (const dirent* e = ::readdir(fds)) {
    char* end;
    const long n = std::strtol(e->d_name, &end, 10);
    struct stat other;
    if (*end || end == e->d_name || n == except || n == ::dirfd(fds)) continue;
    if (::fstat(static_cast<int>(n), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      held = true;
      break;
    }
  }
  ::closedir(fds);
  return held;
}

// `owner_here`: the record is this process's own (its exit), whose open handles still hold
// their files.
void remove(Connection& c, const Record& r, bool owner_here) {
  // In the caller's write transaction: a record another process swept since it was read is
  // gone, and its file is that process's business.
  if (c.prepare("DELETE FROM delete_on_close_files WHERE id=?1").bind(1, r.id).exec() == 0) return;
  bool unknown = false;
  remove_if_same(r.host, [&](int fd, const struct stat& st) {
    switch (identify(fd, st, r.mark)) {
      case Identity::same:
        return true;
      case Identity::other:
        return false;
      case Identity::unknown:
        break;
    }
    if (owner_here && held_here(st, fd)) return true;
    unknown = true;
    return false;
  });
  // Another program's file lost is worse than this one left behind.
  if (unknown)
    std::fprintf(stderr,
                 "kq: delete-on-close file %s of ended process %lld left in place: its mark has neither a token "
                 "(a user extended attribute) nor a birth time, so nothing tells it from a file made since in its "
                 "name and inode\n",
                 r.host.c_str(), static_cast<long long>(r.pid));
}

}  // namespace

FileMark mark_file(int fd) {
  FileMark m;
  struct stat st;
  if (fstat(fd, &st) != 0) return m;
  m.dev = static_cast<int64_t>(st.st_dev);
  m.ino = static_cast<int64_t>(st.st_ino);
  m.birth = birth_of(fd);
  m.token = token_of(fd);
  if (!m.token.empty()) return m;
  unsigned char random[kTokenBytes];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return m;
  char hex[2 * kTokenBytes + 1];
  for (size_t i = 0; i < kTokenBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  if (fsetxattr(fd, kTokenXattr, hex, 2 * kTokenBytes, XATTR_CREATE) == 0)
    m.token.assign(hex, 2 * kTokenBytes);
  else if (errno == EEXIST)
    m.token = token_of(fd);  // another open of the file gave it one meanwhile
  // Otherwise (no extended attributes here, or not ours to change) device, inode and
  // birth time are all there is.
  return m;
}

bool remove_if_same(const std::string& host, const std::function<bool(int fd, const struct stat& st)>& same) {
  const size_t slash = host.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool removed = false;
  int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st, now;
  // The descriptor holds the inode: while it is open no other file takes its number, so
  // the second look tells whether the name still holds this file.
  if (fd >= 0 && fstat(fd, &st) == 0 && same(fd, st) && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    removed = ::unlinkat(dir, name.c_str(), 0) == 0;
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return removed;
}

int64_t record_delete_on_close(const std::string& host, const FileMark& mark) {
  auto& c = db();
  const ProcessInfo& self = self_process();
  c.prepare(
       "INSERT INTO delete_on_close_files(host, dev, ino, birth, token, pid, pstart) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, host)
      .bind(2, mark.dev)
      .bind(3, mark.ino)
      .bind(4, mark.birth)
      .bind(5, mark.token)
      .bind(6, self.pid)
      .bind(7, self.start)
      .exec();
  return c.last_insert_rowid();
}

void forget_delete_on_close(int64_t id) {
  if (id) db().prepare("DELETE FROM delete_on_close_files WHERE id=?1").bind(1, id).exec();
}

void remove_delete_on_close(Connection& c, int64_t pid, int64_t start) {
  auto& s = c.prepare(
      "SELECT id, host, dev, ino, birth, token, pid, pstart FROM delete_on_close_files WHERE pid=?1 AND pstart=?2");
  s.bind(1, pid).bind(2, start);
  const bool owner_here = pid == getpid() && start == self_process().start;
  for (const Record& r : read_records(s)) remove(c, r, owner_here);
}

void remove_orphaned_delete_on_close(Connection& c) {
  // Read first: most openings find nothing to remove and take no write lock.
  std::vector<Record> orphans;
  for (Record& r :
       read_records(c.prepare("SELECT id, host, dev, ino, birth, token, pid, pstart FROM delete_on_close_files")))
    if (!process_running(r.pid, r.start)) orphans.push_back(std::move(r));
  if (orphans.empty()) return;
  Transaction t(c);
  for (const Record& r : orphans) remove(c, r, false);
  t.commit();
}

}  // namespace kq::machine
