// Reading and writing ini files that other processes read and write at the same time.
//
// Every party opens the file sharing read, write and delete and locks its whole range:
// readers shared, writers exclusive, both waiting for the other. A writer never writes
// into the file itself: it writes the complete new content to a temporary file in the
// same folder and renames it over the file while it still holds its lock, so a crash at
// any point leaves the old or the new content. Whoever obtains a lock first checks that
// the path still names the file it locked; when a writer replaced it meanwhile, it
// opens the new file and locks again.
#include <new>

#include "utils/ini_file.h"

namespace tyk::ini {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWholeFile = 0xFFFFFFFF;  // lock length: the whole file
constexpr int kSharingAttempts = 50;
constexpr DWORD kSharingDelayMs = 100;
// Consecutive replacements seen between an open and its lock before giving up.
constexpr int kMaxReplacedRounds = 100;

DWORD last_error_or(DWORD fallback) {
  DWORD e = GetLastError();
  return e ? e : fallback;
}

bool same_file(HANDLE locked, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION mine, now;
  if (!GetFileInformationByHandle(locked, &mine)) return false;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &now) && now.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
            now.nFileIndexHigh == mine.nFileIndexHigh && now.nFileIndexLow == mine.nFileIndexLow;
  CloseHandle(h);
  return ok;
}

// Writes `bytes` as a new temporary file in the folder of `path`; returns its name, or
// an empty name with the last error set.
std::wstring write_temporary(const std::wstring& path, const std::vector<BYTE>& bytes, SECURITY_ATTRIBUTES* security,
                             DWORD attributes) {
  wchar_t full[MAX_PATH * 4];
  wchar_t* name = nullptr;
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, &name);
  if (!n || n >= MAX_PATH * 4 || !name) {
    if (n) SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  std::wstring folder(full, static_cast<size_t>(name - full));
  wchar_t temp[MAX_PATH * 4];
  if (!GetTempFileNameW(folder.c_str(), L"~ki", 0, temp)) return {};
  // Security attributes apply only to a file that is created: the name's placeholder goes
  // first. (Another writer taking the name meanwhile fails this save, it does not mix.)
  if (security) DeleteFileW(temp);
  HANDLE h = CreateFileW(temp, GENERIC_WRITE, FILE_SHARE_READ, security, security ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30)), written = 0;
    ok = WriteFile(h, bytes.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  // On disk before it takes the file's name, so that even a machine crash keeps one of
  // the two contents.
  ok = ok && FlushFileBuffers(h);
  DWORD error = ok ? ERROR_SUCCESS : last_error_or(ERROR_WRITE_FAULT);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (ok && attributes) SetFileAttributesW(temp, attributes);
  if (!ok) {
    if (h != INVALID_HANDLE_VALUE) DeleteFileW(temp);  // a name another writer took stays theirs
    SetLastError(error);
    return {};
  }
  return temp;
}

// Puts a written temporary file at `path`; retries while another process holds the
// target without letting it be replaced.
DWORD move_into_place(const std::wstring& temp, const std::wstring& path, DWORD flags, int attempts) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
    DWORD error = last_error_or(ERROR_WRITE_FAULT);
    bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!busy || attempt >= attempts) {
      DeleteFileW(temp.c_str());
      return error;
    }
    Sleep(kSharingDelayMs);
  }
}

// An existing ini file, opened and locked under the protocol.
class locked_file {
 public:
  locked_file() = default;
  locked_file(const locked_file&) = delete;
  locked_file& operator=(const locked_file&) = delete;
  ~locked_file() { close(); }

  // Opens the file with `access` and locks it; retries a file held without sharing
  // `attempts` times, 100 ms apart. ERROR_FILE_NOT_FOUND when there is no file.
  DWORD open(const std::wstring& path, DWORD access, DWORD flags, bool exclusive, int attempts) {
    int sharing_failures = 0;
    for (int round = 0; round < kMaxReplacedRounds; ++round) {
      handle_ = CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
      if (handle_ == INVALID_HANDLE_VALUE) {
        DWORD error = last_error_or(ERROR_OPEN_FAILED);
        if (error != ERROR_SHARING_VIOLATION || ++sharing_failures >= attempts) return error;
        Sleep(kSharingDelayMs);
        continue;
      }
      OVERLAPPED at{};
      if (!LockFileEx(handle_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, kWholeFile, 0, &at)) {
        DWORD error = last_error_or(ERROR_LOCK_VIOLATION);
        close();
        return error;
      }
      locked_ = true;
      if (same_file(handle_, path)) {
        GetFileInformationByHandle(handle_, &info_);
        return ERROR_SUCCESS;
      }
      close();  // replaced while we waited for the lock: the new file is the one to use
    }
    return ERROR_SHARING_VIOLATION;
  }

  HANDLE handle() const { return handle_; }

  // Replaces the locked file with `bytes`; the lock is held until this object ends.
  DWORD replace(const std::wstring& path, const std::vector<BYTE>& bytes, SECURITY_ATTRIBUTES* security,
                int attempts) {
    std::wstring temp = write_temporary(path, bytes, security, info_.dwFileAttributes);
    if (temp.empty()) return last_error_or(ERROR_WRITE_FAULT);
    return move_into_place(temp, path, MOVEFILE_REPLACE_EXISTING, attempts);
  }

 private:
  void close() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED at{};
      UnlockFileEx(handle_, 0, kWholeFile, 0, &at);
      locked_ = false;
    }
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
  BY_HANDLE_FILE_INFORMATION info_{};
};

// Creates the file with `bytes` unless one exists (then ERROR_ALREADY_EXISTS).
DWORD create_new(const std::wstring& path, const std::vector<BYTE>& bytes, SECURITY_ATTRIBUTES* security) {
  std::wstring temp = write_temporary(path, bytes, security, 0);
  if (temp.empty()) return last_error_or(ERROR_WRITE_FAULT);
  DWORD error = move_into_place(temp, path, 0, 1);
  return error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error;
}

// Writes the content `render` produces from the current file (null when there is none)
// under the exclusive lock.
template <class Render>
bool update(const std::wstring& path, DWORD access, SECURITY_ATTRIBUTES* security, int attempts, Render render) {
  DWORD error = ERROR_SHARING_VIOLATION;
  for (int round = 0; round < kMaxReplacedRounds; ++round) {
    std::vector<BYTE> bytes;
    locked_file file;
    error = file.open(path, access, FILE_FLAG_SEQUENTIAL_SCAN, true, attempts);
    if (error == ERROR_FILE_NOT_FOUND) {
      if (!render(nullptr, bytes)) return false;
      error = create_new(path, bytes, security);
      if (error == ERROR_ALREADY_EXISTS) continue;  // made by another process meanwhile
      break;
    }
    if (error != ERROR_SUCCESS) break;
    if (!render(file.handle(), bytes)) return false;
    error = file.replace(path, bytes, security, attempts);
    break;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

}  // namespace

bool IniFile::read_stream(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  if (size.HighPart != 0) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  std::vector<BYTE> bytes;
  try {
    bytes.resize(size.LowPart);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  DWORD read = 0;
  if (!bytes.empty() && !ReadFile(file, bytes.data(), size.LowPart, &read, nullptr)) return false;
  bytes.resize(read);
  return parse_bytes(bytes);
}

bool IniFile::load(const std::wstring& path) {
  locked_file file;
  DWORD error = file.open(path, FILE_READ_DATA, FILE_FLAG_SEQUENTIAL_SCAN, false, kSharingAttempts);
  if (error == ERROR_SUCCESS && !read_stream(file.handle())) error = last_error_or(ERROR_READ_FAULT);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool IniFile::save(const std::wstring& path, int encoding, SECURITY_ATTRIBUTES* security) const {
  std::vector<BYTE> bytes;
  if (!write_stream(bytes, encoding)) return false;  // before the file is touched
  return update(path, FILE_WRITE_DATA, security, kSharingAttempts, [&](HANDLE, std::vector<BYTE>& out) {
    out = bytes;
    return true;
  });
}

}  // namespace tyk::ini

using tyk::ini::IniFile;

namespace {

// Loads the file into `doc`; false (with the load's error kept) when it cannot be read.
bool load_for_query(IniFile& doc, const std::wstring& path) {
  SetLastError(ERROR_SUCCESS);
  return doc.load(path);
}

}  // namespace

int ini_GetInt(const std::wstring& path, const std::wstring& section, const std::wstring& key, int default_value) {
  IniFile doc;
  if (!load_for_query(doc, path)) return default_value;
  return IniFile::get_int(doc.get_section(section), key, default_value);
}

int64_t ini_GetInt64(const std::wstring& path, const std::wstring& section, const std::wstring& key) {
  IniFile doc;
  if (!load_for_query(doc, path)) return 0;
  return IniFile::get_int64(doc.get_section(section), key, 0);
}

std::wstring ini_GetString(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                           const std::wstring& default_value) {
  IniFile doc;
  if (!load_for_query(doc, path)) return default_value;
  return IniFile::get_string(doc.get_section(section), key, default_value);
}

bool ini_SetInt(const std::wstring& path, const std::wstring& section, const std::wstring& key, int64_t value) {
  return tyk::ini::update(path, FILE_READ_DATA | FILE_WRITE_DATA, nullptr, 1,
                          [&](HANDLE current, std::vector<BYTE>& out) {
                            IniFile doc;
                            if (current) {
                              if (!doc.read_stream(current)) return false;
                            } else if (!doc.parse_bytes({})) {  // a new file is UTF-8
                              return false;
                            }
                            IniFile::set_int64(doc.get_section(section), key, value);
                            return doc.write_stream(out, 0);
                          });
}
