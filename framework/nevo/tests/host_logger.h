// Test doubles of the two loggers an engine part is given: a host logger of the engine log
// channel that keeps every record it receives (each descriptor's bytes copied), and a
// classic logger that keeps its formatted lines.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace nevo_test {

struct Received {
  BYTE level;
  ULONG_PTR identity;
  ULONGLONG flags;
  ULONGLONG time_stamp;
  BYTE front_slots, next_layer_slot, first_argument_slot, next_argument_slot;
  std::vector<std::string> slots;  // per descriptor up to next_argument_slot: its bytes, empty when unset

  // The 32-bit value a descriptor points at.
  DWORD u32(size_t slot) const;
  ULONG_PTR pointer(size_t slot) const;
};

// A simple host logger (its own sink). Levels up to `max_level` are enabled.
class HostLogger {
 public:
  // flags: the logger's flags word (front slots, layer slots, variant, time stamp bit).
  HostLogger(DWORD flags, BYTE max_level);
  HostLogger(const HostLogger&) = delete;
  HostLogger& operator=(const HostLogger&) = delete;
  ~HostLogger();

  bxlog::logger* get() { return &hooked_.sink.head; }
  bxlog::logger_holder holder() { return bxlog::logger_holder(get()); }
  LONG references() const { return hooked_.sink.head.reference_count; }

  std::vector<Received> received();
  std::vector<DWORD> filters();  // of every level question
  int releases() const { return releases_; }
  std::vector<DWORD> closed();   // channels closed

 private:
  static LONG on_write(bxlog::logger* self, bxlog::record_body* r);
  static void on_release(bxlog::logger* self);
  static DWORD on_open(bxlog::logger* self, DWORD channel, const bxlog::module_identity* identity);
  static BYTE on_is_enabled(bxlog::logger_sink* self, BYTE level, DWORD filter, DWORD extra);
  static void on_close(bxlog::logger_sink* self, DWORD channel);
  // The logger record with a way back to its object.
  struct Hooked {
    bxlog::logger_sink sink;
    HostLogger* owner;
  };
  static HostLogger* of(void* head) { return reinterpret_cast<Hooked*>(head)->owner; }

  Hooked hooked_;
  BYTE max_level_;
  std::mutex lock_;
  std::vector<Received> received_;
  std::vector<DWORD> filters_;
  std::vector<DWORD> closed_;
  int releases_ = 0;
};

// Keeps "<level> <tag>: <text>" of each line it is asked to write at or above its threshold.
class RecordingLogger : public tyk::log::ILogger {
 public:
  explicit RecordingLogger(int threshold = 0) : threshold_(threshold) {}
  std::vector<std::string> lines();
  int calls() const { return calls_; }

  tyk::log::stream_line stream(int level, const tyk::log::area_tag& tag) override;
  void vlog_ex(int level, const tyk::log::area_tag* tag, int extra, const char* format, va_list arguments) override;
  void vlog_w(int level, const tyk::log::area_tag* tag, const wchar_t* format, va_list arguments) override;
  void vlog(int level, const tyk::log::area_tag* tag, const char* format, va_list arguments) override;
  int get_level() override { return threshold_; }
  void set_level(int threshold) override { threshold_ = threshold; }
  void set_log_file(const wchar_t*, unsigned, int, int) override {}
  void set_file_output(const wchar_t*, uint32_t, uint32_t, uint32_t) override {}
  std::string get_file_name() override { return {}; }
  tyk::log::logger_counters get_counters() override { return {}; }
  void flush() override {}

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  int threshold_;
  int calls_ = 0;
};

}  // namespace nevo_test
