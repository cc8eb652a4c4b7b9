// A logger of the log module: lines of a threshold and above, each with its local time,
// thread id, level and area tag, written to a size-bounded file with rotated copies.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "tyk/log/logger.h"

namespace tyk::journal {

class journal_logger final : public tyk::log::ILogger, public std::enable_shared_from_this<journal_logger> {
 public:
  journal_logger();
  ~journal_logger() override;
  journal_logger(const journal_logger&) = delete;
  journal_logger& operator=(const journal_logger&) = delete;

  tyk::log::stream_line stream(int level, const tyk::log::area_tag& tag) override;
  void vlog_ex(int level, const tyk::log::area_tag* tag, int extra, const char* format, va_list arguments) override;
  void vlog_w(int level, const tyk::log::area_tag* tag, const wchar_t* format, va_list arguments) override;
  void vlog(int level, const tyk::log::area_tag* tag, const char* format, va_list arguments) override;
  int get_level() override { return level_.load(std::memory_order_relaxed); }
  void set_level(int threshold) override { level_.store(threshold, std::memory_order_relaxed); }
  void set_log_file(const wchar_t* path, unsigned maximum_size, int flags, int copies) override;
  void set_file_output(const wchar_t* path, uint32_t maximum_size, uint32_t flags, uint32_t threshold) override;
  std::string get_file_name() override;
  tyk::log::logger_counters get_counters() override;
  void flush() override;

 private:
  bool passes(int level) const { return level >= level_.load(std::memory_order_relaxed); }
  // Writes the line (without its end) under the file lock.
  void write_line(std::string& line);
  bool open_file(bool start_anew);
  void close_file();
  // Makes room for `needed` bytes: renames the full file away and starts a new one.
  void rotate(size_t needed);

  std::atomic<int> level_{2};
  CRITICAL_SECTION lock_;
  // Under the lock:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
  uint64_t maximum_size_ = 0;
  uint64_t size_ = 0;
  int copies_ = 0;
  std::atomic<uint32_t> written_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> rotations_{0};
};

}  // namespace tyk::journal
