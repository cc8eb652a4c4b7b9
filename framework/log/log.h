// The log facade: every component logs through the process logger of the maker's log
// module (tykjournal.dll) with a level, an area tag and a text. Nothing here tests the
// level: callers that build a text test tyk::log::get_log_level() first and skip the
// work when the threshold is above their level. Without the log module nothing is
// written and no component has to check for it. Any thread.
//
// A line built piece by piece is a stream line of the logger (tyk/log/stream_line.h).
//
// Levels: 0 debug detail, 2 information, 4, 5 warning, 7 error. Thresholds: the
// logger's own; 2 when the module gives no logger; 9 (nothing passes) when the module
// cannot be loaded.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tyk/log/area_tag.h"
#include "tyk/log/log_module.h"
#include "tyk/log/logger.h"
#include "tyk/log/stream_line.h"

namespace tyk::log {

namespace detail {

// The log module of the process (not owning); null when the module is not held.
// Throws what acquiring the module throws (a library that cannot be loaded:
// tyk::exceptions::delay_load_failed, again on every call).
ILogModule* log_module();
// The process logger; empty when there is none or anything failed.
void get_logger(std::shared_ptr<ILogger>& logger);

// The log module's factory and lifetime object, reached in tykjournal.dll.
std::shared_ptr<ILogModule> AcquireLogModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

}  // namespace detail

// The current threshold; never throws.
int get_log_level() noexcept;

// The write family: each takes the process logger and, when there is one, passes the
// line on. An exception of the logger itself reaches the caller.
void write(int level, const area_tag* tag, const wchar_t* text);
void write_format(int level, const area_tag* tag, const wchar_t* format, ...);
void write_format_info_w(const area_tag* tag, const wchar_t* format, ...);   // level 2
void write_format_error_w(const area_tag* tag, const wchar_t* format, ...);  // level 7
void write_warning_w(const area_tag* tag, const wchar_t* text);  // level 5
void write_error_w(const area_tag* tag, const wchar_t* text);    // level 7
void write_info(const area_tag* tag, const char* text);          // level 2
void write_warning(const area_tag* tag, const char* text);       // level 5
void write_at_level(int level, const area_tag* tag, const char* text);
void write_debug(const area_tag* tag, const char* text);        // level 0
void write_info_w(const area_tag* tag, const wchar_t* text);     // level 2
void write_error(const area_tag* tag, const char* text);         // level 7

// Opens a stream line of the process logger at `level` in `line` (one that writes
// nothing when there is no logger); the text streamed into it is written when it goes.
void log_stream(std::optional<stream_line>& line, int level, const area_tag& tag);

// Makes `path` the log file of the process: at most 1 MiB, two older copies.
void set_log_file(const wchar_t* path);

// A base for components that log much: keeps an area tag and a logger for the object's
// whole life (the given one, else the process logger, else the empty logger).
class logging_base {
 public:
  logging_base(std::shared_ptr<ILogger> logger, const char* name);

  const area_tag& tag() const { return tag_; }
  const std::shared_ptr<ILogger>& logger() const { return logger_; }

 protected:
  // At level 5, 0 or 2.
  template <int Level>
  void log_text(const char* text) const {
    static_assert(Level == 5 || Level == 0 || Level == 2, "log_text writes at levels 5, 0 and 2");
    logger_->log(Level, &tag_, "%s", text);
  }
  // At level 0, one argument.
  template <class A>
  void log_format(const char* format, A argument) const {
    logger_->log(0, &tag_, format, argument);
  }
  // At level 7, with an extra number.
  void log_text_ex(int extra, const char* text) const { logger_->log_ex(7, &tag_, extra, "%s", text); }
  // At level 7: a narrow format with one argument, or a wide format with any.
  template <class A>
  void log_format_error(const char* format, A argument) const {
    logger_->log(7, &tag_, format, argument);
  }
  void log_format_error(const wchar_t* format, ...) const;

 private:
  area_tag tag_;
  std::shared_ptr<ILogger> logger_;
};

// The logger that does nothing (threshold 9), shared without ownership.
std::shared_ptr<ILogger> empty_logger();

// The most of a text a peer or a server supplied that a log line quotes: a document or a
// request can be megabytes, and a log file of 1 MiB would hold nothing else.
inline constexpr size_t kQuotedHead = 512;

// The text as a log line quotes it: whole up to kQuotedHead bytes, else its head cut
// there followed by "... (<n> bytes)" with its whole size. Bytes are those of the UTF-8
// the log writes, for wide text too; the cut never splits a character (nor a surrogate
// pair) or a backslash escape (a backslash and a letter, or "\\u" and four hex digits).
std::string quoted_head(std::string_view text);
std::wstring quoted_head(std::wstring_view text);

}  // namespace tyk::log
