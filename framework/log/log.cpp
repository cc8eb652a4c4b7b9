#include "log/log.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "mi/delay_load.h"
#include "mi/module_interface.h"
#include "tyk/log/stream_line.h"

namespace tyk::log {

namespace {

// tykjournal.dll: its module is reached through the factory call.
constinit tyk::mi::delay_load::library g_journal("tykjournal.dll");
tyk::mi::delay_load::import g_acquire_log_module(g_journal, "tyk_log_detail_AcquireLogModule");
tyk::mi::delay_load::import g_log_lifetime(g_journal, "tyk_log_detail_GetModuleLifetimeObject");

using log_module_interface = tyk::mi::ModuleInterface<detail::ILogModule, &detail::AcquireLogModule,
                                                      &detail::GetModuleLifetimeObject, tyk::mi::EmptyLibraryDescriptor>;

// Does nothing; the process has one, destroyed at the runtime's exit.
class empty_logger_type final : public ILogger {
 public:
  stream_line stream(int level, const area_tag& tag) override { return stream_line(nullptr, level, tag); }
  void vlog_ex(int, const area_tag*, int, const char*, va_list) override {}
  void vlog_w(int, const area_tag*, const wchar_t*, va_list) override {}
  void vlog(int, const area_tag*, const char*, va_list) override {}
  int get_level() override { return 9; }
  void set_level(int) override {}
  void set_log_file(const wchar_t*, unsigned, int, int) override {}
  void set_file_output(const wchar_t*, uint32_t, uint32_t, uint32_t) override {}
  std::string get_file_name() override { return {}; }
  logger_counters get_counters() override { return {0, 0, 0}; }
  void flush() override {}
};

std::shared_ptr<ILogger> process_logger() {
  std::shared_ptr<ILogger> logger;
  detail::get_logger(logger);
  return logger;
}

void write_narrow(int level, const area_tag* tag, const char* text) {
  if (auto logger = process_logger()) logger->log(level, tag, "%s", text);
}

void write_wide(int level, const area_tag* tag, const wchar_t* text) {
  if (auto logger = process_logger()) logger->log_w(level, tag, L"%s", text);
}

void write_vformat(int level, const area_tag* tag, const wchar_t* format, va_list arguments) {
  if (auto logger = process_logger()) logger->vlog_w(level, tag, format, arguments);
}

}  // namespace

namespace detail {

std::shared_ptr<ILogModule> AcquireLogModule() {
  return g_acquire_log_module.call<decltype(::tyk_log_detail_AcquireLogModule)>();
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_log_lifetime.call<decltype(::tyk_log_detail_GetModuleLifetimeObject)>();
}

ILogModule* log_module() {
  // The module lives as long as the library's lifetime object keeps it.
  return log_module_interface().get_module().lock().get();
}

void get_logger(std::shared_ptr<ILogger>& logger) {
  logger.reset();
  try {
    if (ILogModule* module = log_module()) module->get_logger(logger);
  } catch (const std::exception&) {
    logger.reset();
  }
}

}  // namespace detail

int get_log_level() noexcept {
  try {
    detail::ILogModule* module = detail::log_module();
    if (!module) return 2;
    std::shared_ptr<ILogger> logger;
    module->get_logger(logger);
    return logger ? logger->get_level() : 2;
  } catch (...) {
    return 9;
  }
}

void write(int level, const area_tag* tag, const wchar_t* text) { write_wide(level, tag, text); }

void write_format(int level, const area_tag* tag, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_vformat(level, tag, format, arguments);
  va_end(arguments);
}

void write_format_info_w(const area_tag* tag, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_vformat(2, tag, format, arguments);
  va_end(arguments);
}

void write_format_error_w(const area_tag* tag, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_vformat(7, tag, format, arguments);
  va_end(arguments);
}

void write_warning_w(const area_tag* tag, const wchar_t* text) { write_wide(5, tag, text); }
void write_error_w(const area_tag* tag, const wchar_t* text) { write_wide(7, tag, text); }
void write_info(const area_tag* tag, const char* text) { write_narrow(2, tag, text); }
void write_warning(const area_tag* tag, const char* text) { write_narrow(5, tag, text); }
void write_at_level(int level, const area_tag* tag, const char* text) { write_narrow(level, tag, text); }
void write_debug(const area_tag* tag, const char* text) { write_narrow(0, tag, text); }
void write_info_w(const area_tag* tag, const wchar_t* text) { write_wide(2, tag, text); }
void write_error(const area_tag* tag, const char* text) { write_narrow(7, tag, text); }

void log_stream(std::optional<stream_line>& line, int level, const area_tag& tag) {
  line.emplace(process_logger(), level, tag);
}

void set_log_file(const wchar_t* path) {
  if (auto logger = process_logger()) logger->set_log_file(path, 0x100000, 0, 2);
}

std::shared_ptr<ILogger> empty_logger() {
  static empty_logger_type instance;
  // No control block: nobody owns the instance.
  return std::shared_ptr<ILogger>(std::shared_ptr<ILogger>(), &instance);
}

namespace {

// Bytes of the UTF-8 the log writes for the character at `i` of `text`, and in `*units`
// how many code units it takes: a surrogate pair is one character, a lone surrogate or a
// value beyond U+10FFFF is written as U+FFFD.
size_t utf8_bytes(std::wstring_view text, size_t i, size_t* units) {
  const uint32_t c = static_cast<uint32_t>(text[i]);
  *units = 1;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    *units = 2;
    return 4;
  }
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 3;
  return 4;
}

// Narrow text is written as it is: a lead byte and the continuation bytes after it go together.
size_t utf8_bytes(std::string_view text, size_t i, size_t* units) {
  size_t n = 1;
  while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
  *units = n;
  return n;
}

// Units of a backslash escape starting at `i` ("\uXXXX" or a backslash and one ASCII
// character), 0 when no escape starts there: a cut keeps an escape whole or leaves it out.
template <class Char>
size_t escape_units(std::basic_string_view<Char> text, size_t i) {
  if (text[i] != Char('\\') || i + 1 >= text.size() || static_cast<uint32_t>(text[i + 1]) >= 0x80) return 0;
  if (text[i + 1] != Char('u')) return 2;
  size_t n = 2;
  while (n < 6 && i + n < text.size() && static_cast<uint32_t>(text[i + n]) < 0x80 &&
         std::isxdigit(static_cast<unsigned char>(text[i + n])))
    ++n;
  return n;
}

// The head of at most kQuotedHead bytes and the whole size, both in the UTF-8 the log
// writes. Narrow text's size is its length: only its head is read.
template <class Char>
std::basic_string<Char> head_and_size(std::basic_string_view<Char> text) {
  constexpr bool narrow = sizeof(Char) == 1;
  if (narrow && text.size() <= kQuotedHead) return std::basic_string<Char>(text);
  size_t cut = text.size(), used = 0, total = 0;
  for (size_t i = 0; i < text.size();) {
    size_t units = escape_units(text, i), bytes = units;
    if (!units) bytes = utf8_bytes(text, i, &units);
    if (cut == text.size() && used + bytes > kQuotedHead) {
      cut = i;
      if (narrow) break;
    }
    if (cut == text.size()) used += bytes;
    total += bytes;
    i += units;
  }
  if (narrow) total = text.size();
  if (total <= kQuotedHead) return std::basic_string<Char>(text);
  std::basic_string<Char> out(text.substr(0, cut));
  for (char c : "... (" + std::to_string(total) + " bytes)") out.push_back(static_cast<Char>(c));
  return out;
}

}  // namespace

std::string quoted_head(std::string_view text) { return head_and_size(text); }

std::wstring quoted_head(std::wstring_view text) { return head_and_size(text); }

void logging_base::log_format_error(const wchar_t* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  logger_->vlog_w(7, &tag_, format, arguments);
  va_end(arguments);
}

logging_base::logging_base(std::shared_ptr<ILogger> logger, const char* name)
    : tag_(name, name ? std::strlen(name) : 0), logger_(std::move(logger)) {
  if (!logger_) logger_ = process_logger();
  if (!logger_) logger_ = empty_logger();
}

}  // namespace tyk::log
