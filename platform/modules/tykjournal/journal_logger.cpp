/*
 * Formats log lines in a per-thread buffer and appends them to one file guarded by a critical
 * section. Each vlog variant checks the threshold, writes a prefix of local time, thread id, level
 * and tag, appends the caller's printf-style text, and passes the line to write_line. write_line
 * adds CRLF, keeps the file within maximum_size_ by rotating it, and counts written and dropped
 * lines. Until set_log_file opens a file, every line counts as dropped.
 */
#include "journal_logger.h"

#include <kq_crt.h>

#include <cstring>

#include "tyk/log/stream_line.h"
#include "tyk/sdk/section_hold.h"

namespace tyk::journal {

namespace {

using tyk::sdk::section_hold;

// Appends the formatted text (Windows C runtime rules) to `out`.
void append_formatted(std::string& out, const char* format, va_list arguments) {
  // A null format appends nothing. A 256-byte slot is tried first; if the text does not fit,
  // _vscprintf measures its exact length and it is formatted again with one extra byte for the
  // terminator, which the last resize drops.
  if (!format) return;
  size_t start = out.size();
  size_t room = 256;
  out.resize(start + room);
  va_list copy;
  // Each formatting attempt uses a fresh va_copy, because using a va_list consumes it.
  va_copy(copy, arguments);
  int n = _vsnprintf(out.data() + start, room, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < room) {
    out.resize(start + n);
    return;
  }
  va_copy(copy, arguments);
  n = _vscprintf(format, copy);
  va_end(copy);
  // Empty text or a formatting error leaves `out` as it was.
  if (n <= 0) {
    out.resize(start);
    return;
  }
  out.resize(start + n + 1);
  va_copy(copy, arguments);
  _vsnprintf(out.data() + start, n + 1, format, copy);
  va_end(copy);
  out.resize(start + n);
}

// Appends the formatted wide text to `out` as UTF-8.
void append_formatted(std::string& out, const wchar_t* format, va_list arguments) {
  if (!format) return;
  // The buffer belongs to the thread and keeps its grown size. Only the first n characters are
  // converted, so leftovers from longer earlier lines never leak in.
  thread_local std::wstring wide(256, L'\0');
  va_list copy;
  va_copy(copy, arguments);
  int n = _vsnwprintf(wide.data(), wide.size(), format, copy);
  va_end(copy);
  if (n < 0 || static_cast<size_t>(n) >= wide.size()) {
    va_copy(copy, arguments);
    n = _vscwprintf(format, copy);
    va_end(copy);
    if (n <= 0) return;
    wide.resize(n + 1);
    va_copy(copy, arguments);
    _vsnwprintf(wide.data(), wide.size(), format, copy);
    va_end(copy);
  }
  if (n <= 0) return;
  // One pass: a character takes at most 4 bytes of UTF-8.
  size_t start = out.size();
  out.resize(start + 4 * static_cast<size_t>(n));
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data() + start, 4 * n, nullptr, nullptr);
  // If conversion fails, nothing is appended. Otherwise the reserve is trimmed to the bytes
  // written: three characters with one 2-byte character give 4 of the 12 reserved bytes.
  out.resize(start + (bytes > 0 ? bytes : 0));
}

// Writes `value` in decimal, zero-padded on the left to `width` and never cut: 7 at width 3 gives
// 007, and 12345 at width 2 stays 12345. 24 slots cover the 20 digits of the largest 64-bit value.
void append_number(std::string& out, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = n; i < width; ++i) out += '0';
  while (n) out += digits[--n];
}

// "2024-05-01 12:00:00.123 [00004321] 2 KilnquestSv: "
void begin_line(std::string& line, int level, const tyk::log::area_tag* tag) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  line.clear();
  append_number(line, now.wYear, 4);
  line += '-';
  append_number(line, now.wMonth, 2);
  line += '-';
  append_number(line, now.wDay, 2);
  line += ' ';
  append_number(line, now.wHour, 2);
  line += ':';
  append_number(line, now.wMinute, 2);
  line += ':';
  append_number(line, now.wSecond, 2);
  line += '.';
  append_number(line, now.wMilliseconds, 3);
  line += " [";
  append_number(line, GetCurrentThreadId(), 8);
  line += "] ";
  if (level < 0) {
    line += '-';
    // The level is negated as long long, so the most negative int does not overflow.
    append_number(line, -static_cast<long long>(level), 1);
  } else {
    append_number(line, level, 1);
  }
  line += ' ';
  // Without a tag, the ": " separator is still written.
  if (tag) line += tag->c_str();
  line += ": ";
}

// One line buffer per thread lets formatting run without the lock and reuse capacity; only the
// file write is locked.
thread_local std::string t_line;

// Creates missing folders from the top down, recursing to the first existing ancestor. A path with
// no separator, or only a leading one, needs nothing. A folder created meanwhile by someone else
// counts as success.
bool create_parent_folders(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash == 0) return true;
  std::wstring folder = path.substr(0, slash);
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  if (!create_parent_folders(folder)) return false;
  return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

journal_logger::journal_logger() { InitializeCriticalSection(&lock_); }

journal_logger::~journal_logger() {
  close_file();
  DeleteCriticalSection(&lock_);
}

// shared_from_this requires this logger to be owned by a shared_ptr.
tyk::log::stream_line journal_logger::stream(int level, const tyk::log::area_tag& tag) {
  return tyk::log::stream_line(shared_from_this(), level, tag);
}

void journal_logger::vlog_ex(int level, const tyk::log::area_tag* tag, int extra, const char* format,
                             va_list arguments) {
  if (!passes(level)) return;
  std::string& line = t_line;
  begin_line(line, level, tag);
  // The extra number follows '#' with its own sign, between prefix and text; extra -3 gives "#-3
  // ".
  line += '#';
  if (extra < 0) line += '-';
  append_number(line, extra < 0 ? -static_cast<long long>(extra) : extra, 1);
  line += ' ';
  append_formatted(line, format, arguments);
  write_line(line);
}

void journal_logger::vlog_w(int level, const tyk::log::area_tag* tag, const wchar_t* format, va_list arguments) {
  if (!passes(level)) return;
  std::string& line = t_line;
  begin_line(line, level, tag);
  append_formatted(line, format, arguments);
  write_line(line);
}

void journal_logger::vlog(int level, const tyk::log::area_tag* tag, const char* format, va_list arguments) {
  if (!passes(level)) return;
  std::string& line = t_line;
  begin_line(line, level, tag);
  append_formatted(line, format, arguments);
  write_line(line);
}

void journal_logger::write_line(std::string& line) {
  line += "\r\n";
  section_hold lock(lock_);
  if (file_ == INVALID_HANDLE_VALUE) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A line longer than the whole file keeps the bound: it is cut.
  if (line.size() > maximum_size_) line.resize(maximum_size_);
  // Rotation comes before the write. With a 100-byte bound, 90 bytes written and a 20-byte line,
  // the file is rotated and the line starts the new file.
  if (size_ + line.size() > maximum_size_) rotate(line.size());
  DWORD done = 0;
  // rotate can leave no file open if reopening fails, so the handle is checked again.
  if (file_ == INVALID_HANDLE_VALUE ||
      !WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &done, nullptr)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // size_ is the size found at opening plus this handle's writes. Appends by other processes are
  // seen only when rotate reopens the file.
  size_ += done;
  written_.fetch_add(1, std::memory_order_relaxed);
}

bool journal_logger::open_file(bool start_anew) {
  if (!create_parent_folders(path_)) return false;
  // Append access puts every write at the current end, even while others share the file.
  // start_anew truncates; otherwise an existing file is kept and its size seeds size_.
  file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, start_anew ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // If the size cannot be read, counting starts at 0.
  size_ = GetFileSizeEx(file_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  return true;
}

void journal_logger::close_file() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  size_ = 0;
}

void journal_logger::rotate(size_t needed) {
  close_file();
  // Another process writing the same file may have rotated it already.
  if (open_file(false) && size_ + needed <= maximum_size_) return;
  close_file();
  // With copies_ 3, .2 moves to .3, .1 to .2, and the live file to .1, overwriting the oldest
  // copy. With 0, nothing is renamed and the file is just truncated. Rename failures are ignored.
  if (copies_ > 0) {
    for (int i = copies_ - 1; i >= 1; --i) {
      std::wstring from = path_ + L"." + std::to_wstring(i);
      std::wstring to = path_ + L"." + std::to_wstring(i + 1);
      MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    MoveFileExW(path_.c_str(), (path_ + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Only a rotation that ends with a new file open is counted.
  if (open_file(true)) rotations_.fetch_add(1, std::memory_order_relaxed);
}

// A null or empty path turns file output off. A maximum size of 0 means 0x100000 bytes, negative
// copies mean none, and flags 1 truncates on opening. If opening fails, the path is cleared, so
// get_file_name returns empty.
void journal_logger::set_log_file(const wchar_t* path, unsigned maximum_size, int flags, int copies) {
  section_hold lock(lock_);
  close_file();
  path_ = path ? path : L"";
  maximum_size_ = maximum_size ? maximum_size : 0x100000;
  copies_ = copies < 0 ? 0 : copies;
  if (!path_.empty() && !open_file(flags == 1)) path_.clear();
}

void journal_logger::set_file_output(const wchar_t* path, uint32_t maximum_size, uint32_t flags, uint32_t threshold) {
  // Always keeps one rotated copy, and sets the threshold too.
  set_log_file(path, maximum_size, static_cast<int>(flags), 1);
  set_level(static_cast<int>(threshold));
}

std::string journal_logger::get_file_name() {
  std::wstring path;
  {
    section_hold lock(lock_);
    path = path_;
  }
  if (path.empty()) return {};
  // The UTF-8 length is measured first, then the path is converted; a failure gives an empty
  // string.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

// Each counter is read separately without the lock, so the three need not come from the same
// moment.
tyk::log::logger_counters journal_logger::get_counters() {
  return {written_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          rotations_.load(std::memory_order_relaxed)};
}

// Holding the lock keeps a rotation from closing the handle mid-flush.
void journal_logger::flush() {
  section_hold lock(lock_);
  if (file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(file_);
}

}  // namespace tyk::journal
