/*
 * Implements the Windows file API on a Linux host. Each Windows path is resolved to a host path,
 * each call becomes a POSIX call, and errno is turned into a Win32 error. Attributes that Linux
 * lacks live in a user extended attribute, while a file's READONLY is its owner's write bit; times
 * come from stat and statx. Share modes hold across processes through the machine database's
 * file_opens table, whose rows carry device, inode, pid and process start time, so rows of dead
 * processes are dropped when met. A File handle owns its descriptor, its share row, a
 * delete-on-close record and byte-range locks backed by open-file-description locks. While the
 * thread handles a fault, opening and deleting skip the database.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <vector>

#include <aclapi.h>
#include <windows.h>

#include "delete_on_close.h"
#include "kq/machine/delete_on_close.h"
#include "devices_io.h"
#include "fault_path.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "security.h"

namespace machine = kq::machine;
namespace text = kq::text;
namespace fault_path = kq::win32::fault_path;
using namespace kq::win32;

// Linux lets an owner set a user extended attribute only on a file it may write (root
// passes), where Windows keeps a read-only file's attributes and descriptor changeable:
// on such a file the owner's write bit is given back for the moment of the write.
int kq::win32::set_user_xattr(const std::string& host, const char* name, const void* value, size_t size) {
  // The plain write comes first. Only an EACCES on a file that lacks the owner write bit and
  // belongs to the effective user goes on to the temporary chmod.
  if (setxattr(host.c_str(), name, value, size, 0) == 0) return 0;
  const int refused = errno;
  struct stat st;
  // Every other failure, including a failed stat, returns -1 with the first errno restored, so the
  // caller sees why setxattr refused and not what stat said.
  if (refused != EACCES || stat(host.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) || st.st_uid != geteuid()) {
    errno = refused;
    return -1;
  }
  // Keeps the permission bits with setuid, setgid and sticky, so the mode can be put back exactly
  // after the write.
  const mode_t mode = st.st_mode & 07777;
  if (chmod(host.c_str(), mode | S_IWUSR) != 0) return -1;
  const int written = setxattr(host.c_str(), name, value, size, 0);
  // The errno of this setxattr is saved before the chmod that restores the mode can overwrite it.
  const int error = errno;
  if (chmod(host.c_str(), mode) != 0) return -1;
  errno = error;
  return written;
}

namespace {

// Access bits that count as data access in share-mode checks. FILE_EXECUTE counts as reading and
// FILE_APPEND_DATA as writing.
constexpr DWORD kReadBits = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Only the extended attribute can hold these bits. DIRECTORY and a file's READONLY come from the
// mode, and a folder's READONLY is stored as well.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Holds one uint32 of attribute bits.
constexpr const char* kAttrXattr = "user.kq.attributes";
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100-ns ticks

// Turns generic rights into file rights and strips the generic bits, so later checks test specific
// bits only. For example, GENERIC_READ alone becomes FILE_GENERIC_READ, which contains
// FILE_READ_DATA. MAXIMUM_ALLOWED is treated like GENERIC_ALL.
DWORD normalize_access(DWORD a) {
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= FILE_ALL_ACCESS;
  if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
  return a & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

FILETIME to_filetime(const timespec& ts) {
  // Seconds times ten million plus nanoseconds over 100, moved to the 1601 epoch, then split into
  // low and high DWORDs. For example, tv_sec 1 and tv_nsec 500 give 10000005 + kEpochDelta.
  int64_t t = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpochDelta;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
}

timespec from_filetime(const FILETIME& ft) {
  // The inverse: ticks since 1970 are split into seconds and a remainder of 100-ns units. For
  // example, 15 ticks past the epoch gives 0 s and 1500 ns.
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDelta;
  return timespec{static_cast<time_t>(t / 10000000), static_cast<long>((t % 10000000) * 100)};
}

// The three Windows times of a file.
struct Times {
  FILETIME created, accessed, written;
};

Times times_of(const std::string& host, const struct stat& st) {
  // Creation time starts as the inode change time and is replaced by the birth time when statx
  // reports STATX_BTIME. AT_SYMLINK_NOFOLLOW reads a link itself.
  Times t{to_filetime(st.st_ctim), to_filetime(st.st_atim), to_filetime(st.st_mtim)};
  struct statx sx;
  if (statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    t.created = to_filetime(timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
  return t;
}

DWORD stored_attributes(const std::string& host) {
  uint32_t v = 0;
  // Returns 0 when the attribute is missing, unreadable or not exactly four bytes long.
  return getxattr(host.c_str(), kAttrXattr, &v, sizeof v) == sizeof v ? v : 0;
}

// Only kStoredAttributes bits survive from the stored word. NORMAL is returned only when no other
// bit is set: a 0644 file with no attribute gives FILE_ATTRIBUTE_NORMAL, and a 0444 file gives
// READONLY.
DWORD attributes_of(const std::string& host, const struct stat& st) {
  const DWORD stored = stored_attributes(host);
  DWORD a = stored & kStoredAttributes;
  // A folder's READONLY is stored; older builds took its write bits instead.
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY | (stored & FILE_ATTRIBUTE_READONLY);
  // For a folder without the owner write bit (one an older build made read-only) this adds
  // READONLY too.
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// A file's READONLY is its owner's write bit, taken away only once the other attributes
// are stored: Linux refuses an owner the extended attribute of a file it cannot write. A
// folder's READONLY is stored only, its mode keeps the write bit (given back to a folder an
// older build made read-only): Windows lets a read-only folder's contents change.
bool set_attributes(const std::string& host, DWORD attrs) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  const mode_t mode = st.st_mode & 07777;
  // A file asked to be READONLY loses all three write bits; every other case gains the owner write
  // bit. For example, 0644 with READONLY wants 0444, and 0444 without READONLY wants 0644.
  const mode_t want = (attrs & FILE_ATTRIBUTE_READONLY) && !folder ? mode & ~mode_t(0222) : mode | S_IWUSR;
  // When the write bit is added, chmod runs before the attribute write so the owner may write it.
  // When write bits are removed, chmod runs after.
  const bool writable_first = (want & S_IWUSR) && want != mode;
  if (writable_first && chmod(host.c_str(), want) != 0) return false;
  uint32_t v = attrs & (folder ? kStoredAttributes | FILE_ATTRIBUTE_READONLY : kStoredAttributes);
  // ENOTSUP, a file system without user attributes, does not fail the call: the mode change still
  // happens.
  if (set_user_xattr(host, kAttrXattr, &v, sizeof v) != 0 && errno != ENOTSUP) {
    const int error = errno;
    // Undoes the early chmod but reports the setxattr errno.
    if (writable_first) chmod(host.c_str(), mode);
    errno = error;
    return false;
  }
  // The mode is done if it was unchanged or already applied. Otherwise the write bits are removed
  // now, after the attribute was stored.
  return want == mode || writable_first || chmod(host.c_str(), want) == 0;
}

// Error for a path that does not exist: 3 when its folder is missing too.
DWORD missing_error(const std::string& host) {
  // Tests the folder before the last slash. A path with no slash, or a slash only at position 0,
  // always gives FILE_NOT_FOUND. Example: "/a/b/c" with "/a/b" missing gives ERROR_PATH_NOT_FOUND.
  auto slash = host.rfind('/');
  struct stat st;
  if (slash != std::string::npos && slash > 0 && stat(host.substr(0, slash).c_str(), &st) != 0)
    return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

bool valid_name(std::wstring_view full, bool allow_wildcards_last = false) {
  size_t last = full.rfind(L'\\');
  // The scan starts at index 2, past a drive's "C:". Control characters and <>:"| refuse the name.
  // ? and * pass only after the last backslash, and only when wildcards are allowed.
  for (size_t i = 2; i < full.size(); ++i) {
    wchar_t c = full[i];
    bool in_last = i > last;
    if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|') return false;
    if ((c == L'?' || c == L'*') && !(allow_wildcards_last && in_last)) return false;
  }
  return true;
}

// Resolves a Windows path for the file API; sets the last error when it fails.
bool resolve(LPCWSTR path, std::wstring* full, std::string* host, bool wildcards = false) {
  // fail returns FALSE, so each failure branch yields false with the last error set.
  if (!path || !*path) return fail(ERROR_PATH_NOT_FOUND) != FALSE;
  *full = kq::win32::full_path(path);
  if (full->empty()) return fail(ERROR_PATH_NOT_FOUND) != FALSE;
  // The name is checked on the full Windows path before mapping. Wildcards are refused unless the
  // caller, FindFirstFileW, allows them.
  if (!valid_name(*full, wildcards)) return fail(ERROR_INVALID_NAME) != FALSE;
  *host = map_path(*full);
  if (host->empty()) return fail(ERROR_PATH_NOT_FOUND) != FALSE;
  return true;
}

// --- share modes across the machine -------------------------------------------------

int64_t own_start_time() { return machine::self_process().start; }

bool alive(int64_t pid, int64_t start) {
  // For this pid the start time is compared with this process's own, so a row left by an earlier
  // process with the same pid counts as dead.
  if (pid == getpid()) return start == own_start_time();
  return machine::process_running(pid, start);
}

bool conflicts(DWORD a_access, DWORD a_share, DWORD b_access, DWORD b_share) {
  // Two opens conflict when either asks for read, write or delete access that the other's share
  // mode withholds. The test runs both ways. Example: A reads sharing READ, B writes sharing
  // READ|WRITE; B's write meets A's share without WRITE, so they conflict.
  auto check = [](DWORD access, DWORD share) {
    return ((access & kReadBits) && !(share & FILE_SHARE_READ)) ||
           ((access & kWriteBits) && !(share & FILE_SHARE_WRITE)) || ((access & DELETE) && !(share & FILE_SHARE_DELETE));
  };
  return check(a_access, b_share) || check(b_access, a_share);
}

// Declared ahead for register_open, which calls it from two paths.
bool register_open_now(dev_t dev, ino_t ino, DWORD access, DWORD share, int64_t* row);

// One row of file_opens.
struct OpenRow {
  int64_t id, pid, start;
  DWORD access, share;
};

// Live opens of a file; rows of dead processes are removed on the way.
std::vector<OpenRow> live_opens(machine::Connection& c, dev_t dev, ino_t ino) {
  std::vector<OpenRow> rows, dead;
  auto& s = c.prepare("SELECT id, pid, pstart, access, share FROM file_opens WHERE dev=?1 AND ino=?2");
  s.bind(1, static_cast<int64_t>(dev)).bind(2, static_cast<int64_t>(ino));
  // All rows are read and the statement reset before any DELETE runs, so the select is finished
  // before rows are removed.
  while (s.step())
    rows.push_back(OpenRow{s.int64(0), s.int64(1), s.int64(2), static_cast<DWORD>(s.int64(3)),
                           static_cast<DWORD>(s.int64(4))});
  s.reset();
  std::vector<OpenRow> live;
  for (auto& r : rows) {
    // A row whose process is gone, or whose pid now has a different start time, is deleted inside
    // the caller's transaction.
    if (alive(r.pid, r.start)) live.push_back(r);
    else c.prepare("DELETE FROM file_opens WHERE id=?1").bind(1, r.id).exec();
  }
  return live;
}

// Registers an open unless it conflicts with the share modes of the others (false).
bool register_open(dev_t dev, ino_t ino, DWORD access, DWORD share, int64_t* row) {
  *row = 0;
  // An open with no data or delete access neither checks nor records anything, and its row stays
  // 0.
  if (!(access & (kReadBits | kWriteBits | DELETE))) return true;  // no data access: no share check
  // A process started from a fault handler (a dumper) waits for nobody's database: the
  // process it dumps may hold it until it is gone. Its files then go without a record.
  if (machine::records_late()) {
    // Only in this mode is a database error swallowed; the open then succeeds without a row.
    try {
      return register_open_now(dev, ino, access, share, row);
    } catch (const machine::db_error&) {
      return true;
    }
  }
  // Elsewhere a database error propagates to the caller.
  return register_open_now(dev, ino, access, share, row);
}

bool register_open_now(dev_t dev, ino_t ino, DWORD access, DWORD share, int64_t* row) {
  auto& c = machine::db();
  // The conflict check, the removal of dead rows and the insert run in one transaction. The
  // conflict return leaves without commit.
  machine::Transaction t(c);
  for (auto& o : live_opens(c, dev, ino))
    if (conflicts(access, share, o.access, o.share)) return false;
  c.prepare("INSERT INTO file_opens(dev, ino, pid, pstart, access, share) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, static_cast<int64_t>(dev))
      .bind(2, static_cast<int64_t>(ino))
      .bind(3, static_cast<int64_t>(getpid()))
      .bind(4, own_start_time())
      .bind(5, access)
      .bind(6, share)
      .exec();
  *row = c.last_insert_rowid();
  // The row id kept in the File lets its destructor delete exactly this open.
  t.commit();
  return true;
}

// True when some open of the file does not let it be deleted or renamed.
bool delete_blocked(const struct stat& st) {
  // Opens without data access have no row and so never block. Every live open that lacks
  // FILE_SHARE_DELETE does block.
  auto& c = machine::db();
  machine::Transaction t(c);
  for (auto& o : live_opens(c, st.st_dev, st.st_ino))
    if (!(o.share & FILE_SHARE_DELETE)) return true;
  // The commit keeps the removal of dead rows made by live_opens.
  t.commit();
  return false;
}

// The handle object of a file or folder opened by CreateFileW. Read, write and flush check its
// normalized access bits. Its destructor gives back the share row, the name (delete-on-close) and
// the descriptor.
class File : public IoObject {
 public:
  // -1 until the open succeeds; for a folder it is an O_DIRECTORY descriptor.
  int fd = -1;
  std::wstring path;
  std::string host;
  // Rights after normalize_access; the data calls test FILE_READ_DATA and the write bits against
  // it.
  DWORD access = 0;
  // Set for a folder opened with backup semantics; read and write then fail with
  // ERROR_INVALID_FUNCTION.
  bool directory = false;
  // When set, the destructor unlinks the host name if it still names this inode.
  bool delete_on_close = false;
  int64_t delete_record = 0;  // the machine's record of a delete-on-close file
  // The file_opens row id, or 0 when the open was not recorded.
  int64_t row = 0;

  // Byte-range locks taken through this file object, kept as Windows keeps them: an
  // exclusive range overlaps no other lock (of this object either), shared ranges may
  // overlap each other, an unlock names a range exactly as it was locked. The host lock
  // (an open-file-description lock on fd) covers their union; a range is listed from
  // before its host lock is asked for until after it is released.
  struct Range {
    // Windows offsets and lengths in 64 bits. granted turns true only after the host lock is held,
    // and unlock matches granted ranges only.
    uint64_t offset, length;
    bool exclusive, granted;
  };
  std::mutex lock_mu;
  // Wakes lock_range callers waiting on a conflicting range of this object once drop_range removes
  // one.
  std::condition_variable lock_cv;
  std::list<Range> ranges;  // under lock_mu

  ~File() override {
    // The open's row goes before the descriptor: once the file is closed its inode may be
    // reused at once, and a row outliving the descriptor would then refuse a new file.
    if (row) {
      try {
        // A database error here is ignored, so closing never throws.
        machine::db().prepare("DELETE FROM file_opens WHERE id=?1").bind(1, row).exec();
      } catch (const std::exception&) {
      }
    }
    if (fd >= 0) {
      // Only while the name still holds this file: another may have taken it meanwhile.
      struct stat own;
      // The descriptor's device and inode are read before closing. remove_if_same unlinks only
      // when the name still shows the same pair.
      if (delete_on_close && fstat(fd, &own) == 0)
        machine::remove_if_same(host, [&](int, const struct stat& st) {
          return st.st_dev == own.st_dev && st.st_ino == own.st_ino;
        });
      ::close(fd);
    }
    // Ends the machine's delete-on-close record only after the name and descriptor are gone.
    if (delete_record) closed_delete_on_close(delete_record);
  }

  bool read(void* buf, DWORD n, DWORD* done, LPOVERLAPPED ov) override {
    if (done) *done = 0;
    if (directory) return fail(ERROR_INVALID_FUNCTION);
    // FILE_READ_DATA is required: a handle with only FILE_EXECUTE cannot read.
    if (!(access & FILE_READ_DATA)) return fail(ERROR_ACCESS_DENIED);
    // pread at the overlapped offset leaves the file position alone; a plain read moves it. The
    // count is also put in InternalHigh.
    ssize_t r = ov ? pread(fd, buf, n, offset(ov)) : ::read(fd, buf, n);
    if (r < 0) return fail(error_from_errno(errno));
    if (done) *done = static_cast<DWORD>(r);
    if (ov) ov->InternalHigh = static_cast<ULONG_PTR>(r);
    return true;
  }

  bool write(const void* buf, DWORD n, DWORD* done, LPOVERLAPPED ov) override {
    if (done) *done = 0;
    if (directory) return fail(ERROR_INVALID_FUNCTION);
    if (!(access & kWriteBits)) return fail(ERROR_ACCESS_DENIED);
    // Writing appends when the handle has append access without write-data, or when both
    // overlapped offset halves are 0xFFFFFFFF, Windows' sign for writing at the end.
    bool append = !(access & FILE_WRITE_DATA) || (ov && ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF);
    ssize_t r;
    if (append && !(access & FILE_WRITE_DATA)) {
      r = ::write(fd, buf, n);  // opened O_APPEND: one atomic append, as Windows appends
    } else if (append) {
      // With write-data access the descriptor has no O_APPEND, so appending seeks to the end
      // first. The seek and the write are two steps.
      lseek(fd, 0, SEEK_END);
      r = ::write(fd, buf, n);
    } else {
      // A positioned write leaves the file position alone; an unpositioned one advances it.
      r = ov ? pwrite(fd, buf, n, offset(ov)) : ::write(fd, buf, n);
    }
    if (r < 0) return fail(error_from_errno(errno));
    if (done) *done = static_cast<DWORD>(r);
    if (ov) ov->InternalHigh = static_cast<ULONG_PTR>(r);
    return true;
  }

  int host_fd() const override { return fd; }

  bool flush() override {
    // Flushing requires write or append access, as FlushFileBuffers does.
    if (!(access & kWriteBits)) return fail(ERROR_ACCESS_DENIED);
    if (fsync(fd) != 0) return fail(error_from_errno(errno));
    return true;
  }

  // Example: OffsetHigh 1 and Offset 16 give 4294967312.
  static off_t offset(LPOVERLAPPED ov) { return static_cast<off_t>(static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset); }
};

std::shared_ptr<File> file_of(HANDLE h) {
  // Null for any handle whose object is not a File, with ERROR_INVALID_HANDLE set.
  auto f = handle_get_as<File>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// All matches are gathered by FindFirstFileW. next indexes the entry FindNextFileW hands out.
struct Find : Object {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

void fill_find_data(WIN32_FIND_DATAW* d, const std::wstring& name, const std::string& host) {
  *d = WIN32_FIND_DATAW{};
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) {
    Times t = times_of(host, st);
    d->dwFileAttributes = attributes_of(host, st);
    d->ftCreationTime = t.created;
    d->ftLastAccessTime = t.accessed;
    d->ftLastWriteTime = t.written;
    if (!S_ISDIR(st.st_mode)) {
      d->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
      d->nFileSizeLow = static_cast<DWORD>(st.st_size);
    }
  }
  // A longer name is cut to MAX_PATH - 1 characters.
  std::wstring_view(name).substr(0, MAX_PATH - 1).copy(d->cFileName, MAX_PATH - 1);
}

// Renames unless `to` exists (errno EEXIST then). Where the file system cannot rename
// that way, a file is linked under the new name (which fails when it is taken) and its old
// name removed.
bool move_no_replace(const std::string& from, const std::string& to, bool directory) {
  // RENAME_NOREPLACE takes the name atomically or fails with EEXIST. EINVAL or ENOSYS mean the
  // file system or kernel lacks the flag, and only those fall back.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // For a folder the fallback looks and then renames, two separate steps.
  if (directory) {
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
  }
  // link fails with EEXIST when the name is taken, so the claim stays one step. The old name is
  // then unlinked and its result not checked.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool has_wildcards(std::wstring_view s) { return s.find_first_of(L"*?") != std::wstring_view::npos; }

// Saturates at UINT64_MAX when the sum wraps. For example, offset UINT64_MAX - 1 with length 10
// ends at UINT64_MAX.
uint64_t range_end(uint64_t offset, uint64_t length) { return offset + length < offset ? UINT64_MAX : offset + length; }

bool overlap(uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length) {
  // Half-open ranges, and a zero length overlaps nothing. For example, [0,10) and [10,15) do not
  // overlap.
  return a_length && b_length && a < range_end(b, b_length) && b < range_end(a, a_length);
}

// Sets, or with F_UNLCK removes, the host lock of a range; the host's offsets end at
// INT64_MAX. False with errno.
bool host_lock(int fd, short type, bool wait, uint64_t offset, uint64_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  // Start and length are clamped so start plus length stays within INT64_MAX. A range wholly above
  // that needs no host lock and succeeds. Example: offset 2^63 + 5 gives start INT64_MAX, room 0,
  // length 0, so it returns true.
  fl.l_start = static_cast<off_t>(offset > uint64_t(INT64_MAX) ? INT64_MAX : offset);
  uint64_t room = uint64_t(INT64_MAX) - static_cast<uint64_t>(fl.l_start);
  fl.l_len = static_cast<off_t>(length > room ? room : length);
  if (fl.l_len == 0) return true;
  int r;
  do {
    // Open-file-description locks belong to this descriptor, so another handle in this process
    // contends with it as another process would. EINTR is retried.
    r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Takes a listed range out and releases the host lock of its bytes that no other listed
// range covers. Under lock_mu.
void drop_range(File& f, std::list<File::Range>::iterator it) {
  // The bytes the erased range covered.
  uint64_t from = it->offset, to = range_end(it->offset, it->length);
  f.ranges.erase(it);
  std::vector<std::pair<uint64_t, uint64_t>> covered;
  // Collects the pieces of [from, to) that remaining ranges still cover, clipped to it.
  for (const auto& r : f.ranges)
    if (overlap(from, to - from, r.offset, r.length))
      covered.emplace_back(std::max(from, r.offset), std::min(to, range_end(r.offset, r.length)));
  // Sorted pieces are walked and only the gaps are unlocked. Example: dropping [0,100) with
  // [20,30) and [25,60) left unlocks [0,20) and [60,100).
  std::sort(covered.begin(), covered.end());
  uint64_t at = from;
  for (const auto& [a, b] : covered) {
    if (a > at) host_lock(f.fd, F_UNLCK, false, at, a - at);
    at = std::max(at, b);
  }
  if (at < to) host_lock(f.fd, F_UNLCK, false, at, to - at);
  // Waiters re-evaluate their conflict against the shortened list.
  f.lock_cv.notify_all();
}

BOOL lock_range(HANDLE h, bool exclusive, bool wait, uint64_t offset, uint64_t length) {
  auto f = file_of(h);
  if (!f) return FALSE;
  std::unique_lock hold(f->lock_mu);
  // Conflicts are checked within this object's list only: an exclusive request against any
  // overlap, or any request against an overlapping exclusive range. Pending ranges count too.
  auto conflict = [&] {
    for (const auto& r : f->ranges)
      if ((exclusive || r.exclusive) && overlap(offset, length, r.offset, r.length)) return true;
    return false;
  };
  if (conflict()) {
    // A non-waiting call returns LOCK_VIOLATION. A waiting call blocks on lock_cv until drop_range
    // removes the conflict.
    if (!wait) return fail(ERROR_LOCK_VIOLATION);
    f->lock_cv.wait(hold, [&] { return !conflict(); });
  }
  // Listed before the host lock is asked for, so threads sharing this handle see it as taken,
  // while unlock cannot match it until granted.
  auto it = f->ranges.insert(f->ranges.end(), File::Range{offset, length, exclusive, false});
  hold.unlock();
  // Other handles' locks are waited for without holding this object's list.
  bool ok = host_lock(f->fd, exclusive ? F_WRLCK : F_RDLCK, wait, offset, length);
  int error = errno;
  // std::list keeps `it` valid while the mutex was released.
  hold.lock();
  if (!ok) {
    drop_range(*f, it);
    // EAGAIN or EACCES from a non-waiting host lock means another description holds the bytes.
    return fail(error == EAGAIN || error == EACCES ? ERROR_LOCK_VIOLATION : error_from_errno(error));
  }
  it->granted = true;
  return TRUE;
}

BOOL unlock_range(HANDLE h, uint64_t offset, uint64_t length) {
  auto f = file_of(h);
  if (!f) return FALSE;
  std::lock_guard hold(f->lock_mu);
  // The first granted range with exactly this offset and length is released. A sub-range or a
  // pending range gives ERROR_NOT_LOCKED.
  for (auto it = f->ranges.begin(); it != f->ranges.end(); ++it)
    if (it->granted && it->offset == offset && it->length == length) {
      drop_range(*f, it);
      return TRUE;
    }
  return fail(ERROR_NOT_LOCKED);
}

// Defined below; the exported entries call them through guarded_entry.
HANDLE create_file(LPCWSTR name, DWORD desired, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE);
BOOL delete_file(LPCWSTR name);
BOOL move_file(LPCWSTR from, LPCWSTR to, DWORD flags);

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD desired, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
  // create_file runs inside guarded_entry, given the API's name and INVALID_HANDLE_VALUE as its
  // failure value.
  return guarded_entry("CreateFileW", INVALID_HANDLE_VALUE,
                       [&] { return create_file(name, desired, share, sa, disposition, flags, template_file); });
}

}  // extern "C"

namespace {

HANDLE create_file(LPCWSTR name, DWORD desired, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE) {
  // Device paths go to open_device before any resolution; the inherit flag comes from sa.
  if (name && is_device_path(name)) return open_device(name, normalize_access(desired), share, sa && sa->bInheritHandle);
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return INVALID_HANDLE_VALUE;
  // Accepts only CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS and TRUNCATE_EXISTING,
  // which are consecutive values.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  DWORD access = normalize_access(desired);
  // Truncating requires write-data access, checked after generic rights are expanded.
  if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  auto f = std::make_shared<File>();
  f->path = full;
  f->host = host;
  f->access = access;

  // Creating and opening are one step on Windows: when another process makes the file
  // between the look and the open, or removes it, look again rather than fail.
  bool exists = false;
  for (int attempt = 1;; ++attempt) {
    struct stat st;
    exists = stat(host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and a disposition that neither creates
      // nor truncates. CREATE_NEW reports FILE_EXISTS and the rest ACCESS_DENIED.
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
          disposition == TRUNCATE_EXISTING)
        return fail(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      f->directory = true;
      f->fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
    }
    if (exists && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
      return fail(missing_error(host), INVALID_HANDLE_VALUE);
    // An existing file without the owner write bit is READONLY, so write or delete access is
    // refused before opening.
    if (exists && !(st.st_mode & S_IWUSR) && (access & (kWriteBits | DELETE)))
      return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    int oflags = O_CLOEXEC;
    // Append-only access appends atomically, also when several processes share the file.
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) oflags |= O_APPEND;
    // O_EXCL makes creation fail with EEXIST when another process made the name after the stat,
    // which the loop then handles.
    if (!exists) oflags |= O_CREAT | O_EXCL;
    const mode_t mode = kq::win32::creation_mode(sa, false);
    // O_RDWR is always tried first. When the host refuses writing (permission, busy executable,
    // read-only file system) and no write access was asked, the file opens read-only.
    f->fd = ::open(host.c_str(), O_RDWR | oflags, mode);
    if (f->fd < 0 && (errno == EACCES || errno == ETXTBSY || errno == EROFS) && !(access & kWriteBits))
      f->fd = ::open(host.c_str(), O_RDONLY | oflags, mode);
    if (f->fd >= 0) break;
    // Bounded: a name that neither opens nor can be made (a dangling link) fails.
    bool may_create = (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) && attempt < 100;
    if (!exists && errno == EEXIST) {
      if (!may_create) return fail(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      continue;  // made by another process meanwhile: open it
    }
    if (exists && errno == ENOENT && may_create) continue;  // removed meanwhile: make it
    // Any other error leaves the loop with fd -1.
    break;
  }
  if (f->fd < 0) {
    // ENOENT here means a missing folder, hence PATH_NOT_FOUND.
    DWORD e = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
    return fail(e, INVALID_HANDLE_VALUE);
  }
  struct stat now;
  // The descriptor's own inode keys the share row, not the name, which may have changed.
  fstat(f->fd, &now);
  // A file this open made is recorded at once: from here no end of the process leaves it.
  if (!exists && (flags & FILE_FLAG_DELETE_ON_CLOSE)) f->delete_record = note_delete_on_close(host, f->fd);
  // A conflict means another process has the file open (one that found it just after
  // this one made it): the file stays, it is theirs too.
  // Handling a fault, the thread may hold the machine's database (it faulted inside a
  // write) and others may never let it go: the dying process's open is not shared out.
  if (!fault_path::active() && !register_open(now.st_dev, now.st_ino, access, share, &f->row))
    return fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  // Truncation comes after registration, so an open refused for sharing never empties the file.
  if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(f->fd, 0) != 0) return fail(error_from_errno(errno), INVALID_HANDLE_VALUE);
  }
  f->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // The descriptor is stored before READONLY takes the write bits away.
  if (DWORD error = exists ? ERROR_SUCCESS : kq::win32::apply_creation_security(full, sa)) {
    f->delete_on_close = true;  // the new file goes again with the handle
    return fail(error, INVALID_HANDLE_VALUE);
  }
  // The flags' own stored bits and READONLY become the attributes, and ARCHIVE is always added. A
  // folder never reaches here.
  if (!exists || disposition == CREATE_ALWAYS) {
    // A file made or replaced is marked for the next backup, as Windows marks it.
    set_attributes(host, (flags & (kStoredAttributes | FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_ARCHIVE);
  }
  // Delete-on-close asked of an existing file is recorded here; a new one was recorded right after
  // opening.
  if (f->delete_on_close && !f->delete_record) f->delete_record = note_delete_on_close(host, f->fd);
  // ALREADY_EXISTS marks an existing file opened with OPEN_ALWAYS or CREATE_ALWAYS. The value is
  // saved and restored across handle_insert.
  SetLastError(exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
  DWORD keep = GetLastError();
  // Files made, replaced or truncated while a fault is handled go to the helper, to be filled or
  // removed from outside.
  if (fault_path::active() && (!exists || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING))
    fault_path::made_file(f->fd);
  HANDLE h = handle_insert(f, access, sa && sa->bInheritHandle);
  // On failure f is released, and its destructor removes the row and closes the descriptor.
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(keep);
  return h;
}

BOOL delete_file(LPCWSTR name) {
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return FALSE;
  struct stat st;
  // lstat, so a symbolic link is deleted itself.
  if (lstat(host.c_str(), &st) != 0) return fail(missing_error(host));
  // Folders and files without the owner write bit (READONLY) give ACCESS_DENIED.
  if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
  // Handling a fault, the thread may hold the machine's database: the file goes without a
  // look at the others' opens (the dying process's own file, a dump cut short, most likely).
  if (!fault_path::active() && delete_blocked(st)) return fail(ERROR_SHARING_VIOLATION);
  if (unlink(host.c_str()) != 0) return fail(error_from_errno(errno));
  return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto io = handle_get_as<IoObject>(h);
  // Any IoObject, files and devices alike, goes through its virtual read, which sets the last
  // error itself.
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->read(buf, n, done, ov) ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto io = handle_get_as<IoObject>(h);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->write(buf, n, done, ov) ? TRUE : FALSE;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  auto io = handle_get_as<IoObject>(h);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->flush() ? TRUE : FALSE;
}

DWORD WINAPI GetFileType(HANDLE h) {
  auto io = handle_get_as<IoObject>(h);
  if (!io) return fail(ERROR_INVALID_HANDLE, DWORD(FILE_TYPE_UNKNOWN));
  // The last error is cleared because FILE_TYPE_UNKNOWN may be a genuine answer.
  SetLastError(ERROR_SUCCESS);
  return io->file_type();
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER out, DWORD method) {
  auto f = file_of(h);
  if (!f) return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return fail(ERROR_INVALID_PARAMETER);
  off_t cur = lseek(f->fd, 0, SEEK_CUR);
  // Computing a FILE_END base moves the position to the end. A negative target therefore puts it
  // back at cur before failing.
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cur : lseek(f->fd, 0, SEEK_END);
  // Example: at 10, FILE_CURRENT with -20 gives -10, so ERROR_NEGATIVE_SEEK with the position
  // still 10.
  if (base + distance.QuadPart < 0) {
    lseek(f->fd, cur, SEEK_SET);
    return fail(ERROR_NEGATIVE_SEEK);
  }
  off_t pos = lseek(f->fd, base + distance.QuadPart, SEEK_SET);
  if (pos < 0) return fail(error_from_errno(errno));
  if (out) out->QuadPart = pos;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
  LARGE_INTEGER d, now;
  // With high, the distance is high:low as 64 bits. Without it, low is sign-extended, so -1 moves
  // back one byte.
  d.QuadPart = high ? (static_cast<LONGLONG>(*high) << 32 | static_cast<DWORD>(low)) : low;
  if (!SetFilePointerEx(h, d, &now, method)) return INVALID_SET_FILE_POINTER;
  if (high) *high = now.HighPart;
  // Cleared because a low part equal to INVALID_SET_FILE_POINTER can be a real position; callers
  // tell the two apart by the last error.
  SetLastError(ERROR_SUCCESS);
  return now.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
  auto f = file_of(h);
  if (!f) return FALSE;
  if (!(f->access & FILE_WRITE_DATA)) return fail(ERROR_ACCESS_DENIED);
  // Cuts or extends the file to the current position.
  if (ftruncate(f->fd, lseek(f->fd, 0, SEEK_CUR)) != 0) return fail(error_from_errno(errno));
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = file_of(h);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return fail(error_from_errno(errno));
  // Folders report size 0.
  size->QuadPart = f->directory ? 0 : st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(s.HighPart);
  // Cleared because a low part of INVALID_FILE_SIZE can be a real size.
  SetLastError(ERROR_SUCCESS);
  return s.LowPart;
}

BOOL WINAPI GetFileTime(HANDLE h, LPFILETIME created, LPFILETIME accessed, LPFILETIME written) {
  auto f = file_of(h);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return fail(error_from_errno(errno));
  Times t = times_of(f->host, st);
  if (created) *created = t.created;
  if (accessed) *accessed = t.accessed;
  if (written) *written = t.written;
  return TRUE;
}

BOOL WINAPI SetFileTime(HANDLE h, const FILETIME*, const FILETIME* accessed, const FILETIME* written) {
  auto f = file_of(h);
  if (!f) return FALSE;
  // Creation time is ignored. A null time keeps UTIME_OMIT and leaves that stamp alone.
  timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (accessed) ts[0] = from_filetime(*accessed);
  if (written) ts[1] = from_filetime(*written);
  if (futimens(f->fd, ts) != 0) return fail(error_from_errno(errno));
  return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = file_of(h);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return fail(error_from_errno(errno));
  Times t = times_of(f->host, st);
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = attributes_of(f->host, st);
  info->ftCreationTime = t.created;
  info->ftLastAccessTime = t.accessed;
  info->ftLastWriteTime = t.written;
  // Device as volume serial and inode as file index, so two handles of one file report the same
  // pair.
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.st_size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE h, LPWSTR buffer, DWORD size, DWORD flags) {
  auto f = file_of(h);
  if (!f) return 0;
  std::wstring p = machine::windows_path(f->host);
  if (p.empty()) p = f->path;
  if ((flags & 0x7) == VOLUME_NAME_NONE) p = p.substr(2);
  else p = L"\\\\?\\" + p;
  DWORD n = copy_out(p, buffer, size);
  return n;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // stat follows links, so a link reports its target's attributes.
  if (stat(host.c_str(), &st) != 0) return fail(missing_error(host), INVALID_FILE_ATTRIBUTES);
  return attributes_of(host, st);
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
  // Only the standard level is served.
  if (level != GetFileExInfoStandard || !out) return fail(ERROR_INVALID_PARAMETER);
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return FALSE;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return fail(missing_error(host));
  auto* d = static_cast<LPWIN32_FILE_ATTRIBUTE_DATA>(out);
  Times t = times_of(host, st);
  d->dwFileAttributes = attributes_of(host, st);
  d->ftCreationTime = t.created;
  d->ftLastAccessTime = t.accessed;
  d->ftLastWriteTime = t.written;
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD attrs) {
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return FALSE;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return fail(missing_error(host));
  // A failed chmod or setxattr reports its errno.
  if (!set_attributes(host, attrs)) return fail(error_from_errno(errno));
  return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return FALSE;
  // The folder is made with the mode from security. A later security failure removes it again.
  if (mkdir(host.c_str(), kq::win32::creation_mode(security, true)) != 0)
    return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
  if (DWORD error = kq::win32::apply_creation_security(full, security)) {
    rmdir(host.c_str());
    return fail(error);
  }
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR name) {
  std::wstring full;
  std::string host;
  if (!resolve(name, &full, &host)) return FALSE;
  struct stat st;
  // lstat, so a link to a folder gives ERROR_DIRECTORY instead of being followed.
  if (lstat(host.c_str(), &st) != 0) return fail(missing_error(host));
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  if (rmdir(host.c_str()) != 0) return fail(error_from_errno(errno));
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR name) {
  // delete_file runs inside guarded_entry, with FALSE as the failure value.
  return guarded_entry("DeleteFileW", BOOL(FALSE), [&] { return delete_file(name); });
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return guarded_entry("MoveFileExW", BOOL(FALSE), [&] { return move_file(from, to, flags); });
}

}  // extern "C"

namespace {

BOOL move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::wstring ffull, tfull;
  std::string fhost, thost;
  if (!resolve(from, &ffull, &fhost)) return FALSE;
  struct stat st;
  // The source must exist before the target is examined; a null target then fails by flag.
  if (lstat(fhost.c_str(), &st) != 0) return fail(missing_error(fhost));
  if (!to) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return fail(ERROR_NOT_SUPPORTED);
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (!resolve(to, &tfull, &thost)) return FALSE;
  // The source must have no live open that withholds FILE_SHARE_DELETE.
  if (delete_blocked(st)) return fail(ERROR_SHARING_VIOLATION);
  struct stat dst;
  bool same = false;
  if (lstat(thost.c_str(), &dst) == 0) {
    // A target that is the same inode, such as a case-only rename or another hard link, needs no
    // replace flag.
    same = dst.st_ino == st.st_ino && dst.st_dev == st.st_dev;
    if (!same) {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
      // An existing target must be a file with the owner write bit and no open that withholds
      // delete sharing.
      if (S_ISDIR(dst.st_mode) || !(dst.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
      if (delete_blocked(dst)) return fail(ERROR_ACCESS_DENIED);
    }
  }
  // Without replacing, the name is taken in one step: of two moves onto one new name the
  // second fails as on Windows, instead of overwriting the first.
  bool replace = same || (flags & MOVEFILE_REPLACE_EXISTING);
  // Replacing uses plain rename, which overwrites in one step. ENOENT maps to PATH_NOT_FOUND and
  // EEXIST to ALREADY_EXISTS.
  if (!(replace ? rename(fhost.c_str(), thost.c_str()) == 0 : move_no_replace(fhost, thost, S_ISDIR(st.st_mode))))
    return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno));
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // Write-through syncs only the target folder, so the new name reaches storage; the file's data
    // is not synced here.
    int dir = ::open(thost.substr(0, thost.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
  }
  return TRUE;
}

}  // namespace

extern "C" {

// move_file never tests MOVEFILE_COPY_ALLOWED, and without REPLACE_EXISTING an existing target
// fails.
BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  // The source is shared for reading and deleting; the target below is opened with no sharing, new
  // or truncated.
  HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  auto src = file_of(in);
  struct stat st;
  fstat(src->fd, &st);
  HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    return fail(e);
  }
  auto dst = file_of(out);
  char buf[65536];
  ssize_t n;
  bool ok = true;
  // Copies through the raw descriptors from their current positions, which are 0 for fresh
  // handles. A short write stops the copy.
  while ((n = ::read(src->fd, buf, sizeof buf)) > 0)
    if (::write(dst->fd, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  // Success only when the loop ended at end of file.
  DWORD e = ok && n == 0 ? ERROR_SUCCESS : error_from_errno(errno);
  // The source's access and write times go onto the target before it is closed.
  timespec ts[2] = {st.st_atim, st.st_mtim};
  futimens(dst->fd, ts);
  std::string dhost = dst->host;
  CloseHandle(out);
  CloseHandle(in);
  if (e) return fail(e);
  // Attributes are applied after both handles close. READONLY may remove the write bits, and
  // ARCHIVE and the other stored bits come from the source.
  set_attributes(dhost, attributes_of(src->host, st) & (kStoredAttributes | FILE_ATTRIBUTE_READONLY));
  return TRUE;
}

BOOL WINAPI ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
  // The replaced file must exist. An optional backup is copied, then the replacement is moved over
  // it; the flags and reserved arguments are ignored.
  if (GetFileAttributesW(replaced) == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (backup && !CopyFileW(replaced, backup, FALSE)) return FALSE;
  return MoveFileExW(replacement, replaced, MOVEFILE_REPLACE_EXISTING);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!data) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // A name ending in a separator names no entry of a folder, the folder's own included.
  if (pattern && *pattern && (pattern[wcslen(pattern) - 1] == L'\\' || pattern[wcslen(pattern) - 1] == L'/'))
    return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::wstring full;
  std::string unused;
  if (!resolve(pattern, &full, &unused, true)) return INVALID_HANDLE_VALUE;
  size_t slash = full.rfind(L'\\');
  // For "C:\name" the last backslash sits at 2, so the folder keeps its backslash as "C:\". The
  // spec is what follows the last backslash.
  std::wstring dir = full.substr(0, slash == 2 ? 3 : slash);
  std::wstring spec = full.substr(slash + 1);
  if (spec.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string dir_host = map_path(dir);
  struct stat st;
  if (stat(dir_host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  auto find = std::make_shared<Find>();
  auto add = [&](const std::wstring& name, const std::string& host) {
    WIN32_FIND_DATAW d;
    fill_find_data(&d, name, host);
    find->entries.push_back(d);
  };
  bool wild = has_wildcards(spec);
  // "." and ".." are offered only in a non-root folder and only for a wildcard spec; readdir's own
  // copies are skipped.
  if (dir.size() > 3 && wild) {
    if (text::wildcard_match(spec, L".")) add(L".", dir_host);
    if (text::wildcard_match(spec, L"..")) add(L"..", dir_host + "/..");
  }
  if (DIR* d = opendir(dir_host.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::wstring name = text::from_utf8(e->d_name);
      // A spec without wildcards matches names case-insensitively.
      if (wild ? text::wildcard_match(spec, name) : text::iequals(spec, name))
        add(name, dir_host + "/" + e->d_name);
    }
    closedir(d);
  }
  if (find->entries.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *data = find->entries[0];
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return handle_insert(find);
}

HANDLE WINAPI FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS, LPVOID data, FINDEX_SEARCH_OPS, LPVOID, DWORD) {
  return FindFirstFileW(pattern, static_cast<LPWIN32_FIND_DATAW>(data));
}

BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  auto find = handle_get_as<Find>(h);
  if (!find) return fail(ERROR_INVALID_HANDLE);
  // Entries are snapshots taken at FindFirstFileW; later changes to the folder do not show.
  if (find->next >= find->entries.size()) return fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE h) {
  // Only find handles are closed here.
  if (!handle_get_as<Find>(h)) return fail(ERROR_INVALID_HANDLE);
  handle_close(h);
  return TRUE;
}

BOOL WINAPI LockFileEx(HANDLE h, DWORD flags, DWORD, DWORD len_low, DWORD len_high, LPOVERLAPPED ov) {
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  uint64_t offset = static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset;
  uint64_t length = static_cast<uint64_t>(len_high) << 32 | len_low;
  // Waits unless LOCKFILE_FAIL_IMMEDIATELY is set; the reserved DWORD is ignored.
  return lock_range(h, flags & LOCKFILE_EXCLUSIVE_LOCK, !(flags & LOCKFILE_FAIL_IMMEDIATELY), offset, length);
}

BOOL WINAPI UnlockFileEx(HANDLE h, DWORD, DWORD len_low, DWORD len_high, LPOVERLAPPED ov) {
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  uint64_t offset = static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset;
  return unlock_range(h, offset, static_cast<uint64_t>(len_high) << 32 | len_low);
}

BOOL WINAPI LockFile(HANDLE h, DWORD off_low, DWORD off_high, DWORD len_low, DWORD len_high) {
  // LockFile is always exclusive and never waits.
  return lock_range(h, true, false, static_cast<uint64_t>(off_high) << 32 | off_low,
                    static_cast<uint64_t>(len_high) << 32 | len_low);
}

BOOL WINAPI UnlockFile(HANDLE h, DWORD off_low, DWORD off_high, DWORD len_low, DWORD len_high) {
  return unlock_range(h, static_cast<uint64_t>(off_high) << 32 | off_low,
                      static_cast<uint64_t>(len_high) << 32 | len_low);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  if (!name || !*name) return fail(ERROR_INVALID_NAME, DWORD(0));
  // Text only: any drive, share or device path, whether it exists or not.
  const std::wstring cwd = current_directory();
  std::wstring full = machine::full_path_name(name, cwd.empty() ? std::wstring_view(L"C:\\") : cwd);
  if (full.empty()) return fail(ERROR_INVALID_NAME, DWORD(0));
  DWORD n = copy_out(full, buffer, size);
  if (file_part) {
    *file_part = nullptr;
    // file_part is set only when the path fit (n < size) and does not end in a backslash.
    if (buffer && n < size && full.back() != L'\\') *file_part = buffer + full.rfind(L'\\') + 1;
  }
  return n;
}

DWORD WINAPI GetLongPathNameW(LPCWSTR shortp, LPWSTR longp, DWORD size) {
  // Both conversions return the name unchanged once it exists.
  if (GetFileAttributesW(shortp) == INVALID_FILE_ATTRIBUTES) return 0;
  return copy_out(shortp, longp, size);
}

DWORD WINAPI GetShortPathNameW(LPCWSTR longp, LPWSTR shortp, DWORD size) {
  if (GetFileAttributesW(longp) == INVALID_FILE_ATTRIBUTES) return 0;
  return copy_out(longp, shortp, size);
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
  std::wstring p;
  // The first non-empty of TMP, TEMP and USERPROFILE wins, else C:\Windows. The result is made
  // full and always ends in a backslash.
  for (const wchar_t* var : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    bool found = false;
    p = env_get(var, &found);
    if (found && !p.empty()) break;
    p.clear();
  }
  if (p.empty()) p = L"C:\\Windows";
  p = kq::win32::full_path(p);
  if (p.back() != L'\\') p += L'\\';
  return copy_out(p, buffer, size);
}

UINT WINAPI GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!dir || !out) return fail(ERROR_INVALID_PARAMETER, UINT(0));
  std::wstring base(dir);
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  // At most three prefix characters, then the hex of the low 16 bits and ".tmp". Example: folder
  // "C:\T", prefix "abcd", u 0x1A gives C:\T\abc1A.tmp.
  base += std::wstring(prefix ? prefix : L"").substr(0, 3);
  auto name_for = [&](UINT u) {
    wchar_t hex[16];
    swprintf_s(hex, 16, L"%X", u & 0xFFFF);
    return base + hex + L".tmp";
  };
  // A nonzero unique only builds the name and creates nothing; its low 16 bits are returned.
  if (unique) {
    std::wstring n = name_for(unique);
    copy_out(n, out, MAX_PATH);
    return unique & 0xFFFF;
  }
  // Otherwise all 65536 values are tried from a clock-derived start, each with CREATE_NEW, until
  // one is made.
  UINT start = static_cast<UINT>(std::chrono::steady_clock::now().time_since_epoch().count()) & 0xFFFF;
  for (UINT i = 0; i < 0x10000; ++i) {
    // 0 would read as failure, so it is replaced by 1.
    UINT u = ((start + i) & 0xFFFF) ? (start + i) & 0xFFFF : 1;
    std::wstring n = name_for(u);
    HANDLE h = CreateFileW(n.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      copy_out(n, out, MAX_PATH);
      return u;
    }
    // Any error other than an existing name stops the search with 0.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  return fail(ERROR_FILE_EXISTS, UINT(0));
}

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER avail, PULARGE_INTEGER total, PULARGE_INTEGER free) {
  std::wstring full;
  std::string host;
  if (!resolve(dir ? dir : L"C:\\", &full, &host)) return FALSE;
  struct statvfs s;
  if (statvfs(host.c_str(), &s) != 0) return fail(error_from_errno(errno));
  // Block counts are multiplied by the fragment size; a null output is skipped.
  if (avail) avail->QuadPart = static_cast<ULONGLONG>(s.f_bavail) * s.f_frsize;
  if (total) total->QuadPart = static_cast<ULONGLONG>(s.f_blocks) * s.f_frsize;
  if (free) free->QuadPart = static_cast<ULONGLONG>(s.f_bfree) * s.f_frsize;
  return TRUE;
}

UINT WINAPI GetDriveTypeW(LPCWSTR root) {
  if (!root) return DRIVE_FIXED;
  // Only C: is a fixed drive; a null root also answers fixed, and every other root has no root
  // folder.
  return (text::upper(root[0]) == L'C' && root[1] == L':') ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

// Bit 2 alone: drive C is the only drive.
DWORD WINAPI GetLogicalDrives(void) { return 1u << 2; }

}  // extern "C"
