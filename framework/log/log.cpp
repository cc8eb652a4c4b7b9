#include "log/log.h"

#include <cstdarg>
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

std::string quoted_head(std::string_view text) {
  if (text.size() <= kQuotedHead) return std::string(text);
  size_t cut = kQuotedHead;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::wstring quoted_head(std::wstring_view text) {
  if (text.size() <= kQuotedHead) return std::wstring(text);
  size_t cut = kQuotedHead;
  if (text[cut] >= 0xDC00 && text[cut] <= 0xDFFF) --cut;  // the second half of a pair
  return std::wstring(text.substr(0, cut)) + L"... (" + std::to_wstring(text.size()) + L" characters)";
}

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
