#include "file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>

#include "signature.h"

namespace tyk::confstore {

namespace {

// A signed store file may be signed with any key set the machine ships.
constexpr DWORD kAnyKeySet = 0xFFFFFFFF;

// Every field must match, so a file renamed into place with a new inode, or rewritten in place
// with a new size or new times, counts as changed.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Appends until read returns 0 at end of file. A signal-interrupted read is retried; any other
// error returns false with errno left for the caller.
bool read_all(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Loops because write may take only part of the buffer. EINTR retries; any other error returns
// false with errno set.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Resets to -1 so a later call, such as the destructor's, closes nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The names whose value differs between two stores, or that only one of them holds.
std::vector<property_name> differences(const property_map& a, const property_map& b) {
  // Example: a = {x:1, y:2} and b = {x:3, z:4} give x and z from the first loop, then y from the
  // second.
  std::vector<property_name> names;
  for (const auto& [name, v] : b)
    if (auto old = a.find(name); old == a.end() || old->second != v) names.push_back(name);
  for (const auto& [name, v] : a)
    if (!b.count(name)) names.push_back(name);
  return names;
}

}  // namespace

// Errno values without a case here, EIO say, all become ERROR_GEN_FAILURE.
int32_t win32_error_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

int32_t read_file(const std::string& host_path, std::string& out) {
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file gets ERROR_FILE_NOT_FOUND; a missing folder on the way (ENOTDIR) maps to
  // ERROR_PATH_NOT_FOUND.
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32_error_of(errno);
  bool read = read_all(fd, out);
  // Taken before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  return read ? 0 : win32_error_of(error);
}

namespace {

// A store file, or one followed by a signature block that verifies.
bool parse_store_file(std::string_view bytes, property_map& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Unsigned bytes are parsed as they are; signed ones are parsed only after the block at their
  // end verifies, and without that block.
  if (kq::signature::has_block(data, bytes.size())) {
    if (!kq::signature::verify_bytes(data, bytes.size(), kAnyKeySet)) return false;
    bytes.remove_suffix(kq::signature::block_size);
  }
  return parse_store(bytes, out, nullptr);
}

}  // namespace

int32_t read_store_file(const std::string& host_path, property_map& out) {
  std::string bytes;
  // A missing file is an error here, not the empty store that refresh_locked makes of it.
  if (int32_t status = read_file(host_path, bytes)) return status;
  return parse_store_file(bytes, out) ? 0 : ERROR_FILE_CORRUPT;
}

int32_t replace_file(const std::string& host_path, const std::string& bytes, int* kept) {
  // The temporary sits next to the file, so rename stays within one filesystem and swaps the name
  // in one step; a stale ".tmp" left by an earlier crash is truncated.
  const std::string temporary = host_path + ".tmp";
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return win32_error_of(errno);
  // Synced before the rename: after a crash of the machine the name holds the old or the
  // new content, never a part of it.
  if (!write_all(fd, bytes) || ::fdatasync(fd) != 0 || ::rename(temporary.c_str(), host_path.c_str()) != 0) {
    // Errno is kept first, since close and unlink may change it. The temporary is removed whether
    // writing, syncing or renaming failed, so the old file stays as it was.
    int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return win32_error_of(error);
  }
  // After the rename, this descriptor belongs to the file now under host_path.
  if (kept) *kept = fd;
  else ::close(fd);
  return 0;
}

file_store::file_store(std::string host_path) : path_(std::move(host_path)) {}

file_store::~file_store() {
  close_fd(pinned_);
  close_fd(lock_fd_);
}

int32_t file_store::refresh_locked() {
  struct stat now{};
  // A stat failure other than ENOENT returns without touching the cached state, so the previous
  // properties stay.
  if (::stat(path_.c_str(), &now) != 0) {
    if (errno != ENOENT) return win32_error_of(errno);
    // A file that stays missing leaves the state as it is. One that disappears drops the pinned
    // copy and becomes an empty store with status 0.
    if (!loaded_ || !missing_) {
      close_fd(pinned_);
      properties_.clear();
      missing_ = true;
      status_ = 0;
    }
  } else if (!loaded_ || missing_ || !same_file(now, identity_)) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return win32_error_of(errno);
    std::string bytes;
    // The identity is taken from the opened descriptor, not the earlier stat, so it describes
    // exactly the bytes read even if the file was replaced in between.
    if (::fstat(fd, &now) != 0 || !read_all(fd, bytes)) {
      int error = errno;
      ::close(fd);
      return win32_error_of(error);
    }
    // The new file is pinned even when it does not parse, so an unchanged corrupt file is not read
    // again on each access.
    close_fd(pinned_);
    pinned_ = fd;
    identity_ = now;
    missing_ = false;
    property_map parsed;
    if (parse_store_file(bytes, parsed)) {
      properties_ = std::move(parsed);
      status_ = 0;
    } else {
      properties_.clear();
      status_ = ERROR_FILE_CORRUPT;
    }
  }
  loaded_ = true;
  // The first valid read sets the baseline that replace compares against; later reads leave
  // announced_ alone.
  if (!announced_valid_ && status_ == 0) {
    announced_ = properties_;
    announced_valid_ = true;
  }
  return status_;
}

int32_t file_store::lock_writers() {
  if (lock_fd_ < 0) {
    std::error_code ignored;
    // Errors are ignored here; a folder that cannot be made shows up as a failure of the open
    // below.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    lock_fd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) return win32_error_of(errno);
  }
  // Waits for the writers of other processes; threads of this process are already serialized by
  // mutex_.
  while (::flock(lock_fd_, LOCK_EX) != 0)
    if (errno != EINTR) return win32_error_of(errno);
  return 0;
}

void file_store::unlock_writers() { ::flock(lock_fd_, LOCK_UN); }

int32_t file_store::write_locked(const property_map& properties) {
  int fd = -1;
  if (int32_t status = replace_file(path_, render_store(properties), &fd)) return status;
  struct stat written{};
  // The stat of the kept descriptor becomes identity_, so the next refresh sees this write as the
  // current file and does not parse it again.
  if (::fstat(fd, &written) != 0) {
    int error = errno;
    ::close(fd);
    return win32_error_of(error);
  }
  close_fd(pinned_);
  pinned_ = fd;
  identity_ = written;
  missing_ = false;
  loaded_ = true;
  status_ = 0;
  properties_ = properties;
  return 0;
}

int32_t file_store::read(const std::function<int32_t(const property_map&)>& reader) {
  std::lock_guard hold(mutex_);
  if (int32_t status = refresh_locked()) return status;
  return reader(properties_);
}

int32_t file_store::update(const std::function<int32_t(property_map&)>& change) {
  std::lock_guard hold(mutex_);
  if (int32_t status = lock_writers()) return status;
  // A refresh error, ERROR_FILE_CORRUPT included, skips both change and write, so update never
  // overwrites a bad file. The writer lock is still released below.
  int32_t status = refresh_locked();
  property_map next;
  if (status == 0) {
    next = properties_;
    status = change(next);
  }
  if (status == 0) {
    // Copied before write_locked replaces properties_.
    property_map before = properties_;
    status = write_locked(next);
    // What this write changed is announced by its writer.
    if (status == 0)
      for (const auto& name : differences(before, next)) {
        if (auto it = next.find(name); it != next.end()) announced_[name] = it->second;
        else announced_.erase(name);
      }
  }
  unlock_writers();
  return status;
}

int32_t file_store::replace(const property_map* properties, std::vector<property_name>& changed) {
  std::lock_guard hold(mutex_);
  if (int32_t status = lock_writers()) return status;
  // What this process saw before, when it has not looked yet.
  if (!announced_valid_) refresh_locked();
  // The refresh above only seeds announced_, so its status is not kept. If it failed, announced_
  // stays empty and every property counts as changed below.
  int32_t status;
  if (properties) {
    status = write_locked(*properties);
  } else {
    // Forces a reread even when the file looks the same.
    loaded_ = false;
    status = refresh_locked();
  }
  if (status == 0) {
    // Lists changes made by any writer since this process last announced, including ones written
    // by other processes.
    changed = differences(announced_, properties_);
    announced_ = properties_;
    announced_valid_ = true;
  }
  unlock_writers();
  return status;
}

int32_t file_store::reload() {
  std::lock_guard hold(mutex_);
  loaded_ = false;
  return refresh_locked();
}

std::shared_ptr<file_store> open_file_store(const std::string& host_path) {
  static std::mutex lock;
  static auto* stores = new std::map<std::string, std::shared_ptr<file_store>>;  // lives to the process's end
  std::lock_guard hold(lock);
  // Keyed by the path string as given, so two spellings of one file get two objects.
  auto& store = (*stores)[host_path];
  if (!store) store = std::make_shared<file_store>(host_path);
  return store;
}

}  // namespace tyk::confstore
