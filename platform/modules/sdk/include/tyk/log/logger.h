// The logger of the maker's log module, implemented by the module's loggers and by the
// program's empty logger. A message of level L is written when the logger's threshold is
// at most L. The formats are printf formats with the Windows C runtime's rules (in a
// wide format "%s" is a wide text and "%hs"/"%S" a narrow one). Loggers accept calls
// from any thread at the same time, a new file and level included.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "tyk/log/area_tag.h"
#include "tyk/mi/exportable.h"

namespace tyk::log {

class stream_line;

// What a logger has done so far.
struct logger_counters {
  uint32_t lines_written;
  uint32_t lines_dropped;  // passed the threshold but found no file, or the write failed
  uint32_t rotations;
};

class ILogger : public virtual tyk::mi::IExportable {
 public:
  // A line collected piece by piece, written when it goes out of scope.
  virtual stream_line stream(int level, const area_tag& tag) = 0;
  // `extra` is shown in front of the text.
  virtual void vlog_ex(int level, const area_tag* tag, int extra, const char* format, va_list arguments) = 0;
  virtual void vlog_w(int level, const area_tag* tag, const wchar_t* format, va_list arguments) = 0;
  virtual void vlog(int level, const area_tag* tag, const char* format, va_list arguments) = 0;
  virtual int get_level() = 0;
  virtual void set_level(int threshold) = 0;
  // Writes to `path` (created with its folders, appended to), keeping it below
  // `maximum_size` bytes: a full file is renamed to "<path>.1" (older copies moving up to
  // "<path>.<copies>") and a new one started. `flags` 0: append to an existing file;
  // 1: start it anew. `copies` 0: a full file is started anew in place.
  virtual void set_log_file(const wchar_t* path, unsigned maximum_size, int flags, int copies) = 0;
  // The same with one older copy, and the threshold set to `threshold`.
  virtual void set_file_output(const wchar_t* path, uint32_t maximum_size, uint32_t flags, uint32_t threshold) = 0;
  // The file written now, as UTF-8; empty when none.
  virtual std::string get_file_name() = 0;
  virtual logger_counters get_counters() = 0;
  virtual void flush() = 0;

  // Variadic forwarders.
  void log(int level, const area_tag* tag, const char* format, ...);
  void log_w(int level, const area_tag* tag, const wchar_t* format, ...);
  void log_ex(int level, const area_tag* tag, int extra, const char* format, ...);
};

inline void ILogger::log(int level, const area_tag* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vlog(level, tag, format, arguments);
  va_end(arguments);
}

inline void ILogger::log_w(int level, const area_tag* tag, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vlog_w(level, tag, format, arguments);
  va_end(arguments);
}

inline void ILogger::log_ex(int level, const area_tag* tag, int extra, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vlog_ex(level, tag, extra, format, arguments);
  va_end(arguments);
}

}  // namespace tyk::log
