/*
 * Backs the two test doubles: HostLogger fills a bxlog logger_sink with static callbacks that
 * reach the owning object through the Hooked record and append what they are given under its
 * mutex, while RecordingLogger formats classic lines. Every accessor returns a copy taken under
 * the lock, so tests may read while the engine writes from other threads.
 */
#include "host_logger.h"

#include <algorithm>
#include <cstring>

#include "tyk/log/stream_line.h"
#include "utils/string_format.h"

namespace nevo_test {

// Expects a slot of exactly four bytes; it copies at most four, so a shorter slot leaves the upper
// bytes zero, and at() throws for a slot past the end.
DWORD Received::u32(size_t slot) const {
  DWORD value = 0;
  EXPECT_EQ(slots.at(slot).size(), sizeof value);
  std::memcpy(&value, slots.at(slot).data(), std::min(sizeof value, slots.at(slot).size()));
  return value;
}

ULONG_PTR Received::pointer(size_t slot) const {
  ULONG_PTR value = 0;
  EXPECT_EQ(slots.at(slot).size(), sizeof value);
  std::memcpy(&value, slots.at(slot).data(), std::min(sizeof value, slots.at(slot).size()));
  return value;
}

// The head is the first member of the sink and the sink the first of Hooked, which is what lets
// of() turn a logger or sink pointer back into this object.
HostLogger::HostLogger(DWORD flags, BYTE max_level)
    : hooked_{{{0, 0, &on_release, &on_write, &on_open, nullptr, flags, nullptr}, &on_is_enabled, &on_close}, this},
      max_level_(max_level) {
  // The head points back at its own sink.
  hooked_.sink.head.sink = &hooked_.sink;
}

HostLogger::~HostLogger() { EXPECT_EQ(references(), 0) << "a holder outlived the logger"; }

std::vector<Received> HostLogger::received() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

std::vector<DWORD> HostLogger::filters() {
  std::lock_guard<std::mutex> hold(lock_);
  return filters_;
}

std::vector<DWORD> HostLogger::closed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

LONG HostLogger::on_write(bxlog::logger* self, bxlog::record_body* r) {
  Received got{r->level,        r->message_identity,    r->flags,
               r->time_stamp,   r->front_slots,         r->next_layer_slot,
               r->first_argument_slot, r->next_argument_slot, {}};
  // The front slots are this logger's own to fill, and a layer slot no layer filled is
  // unset: only the filled layer slots and the arguments are read.
  for (BYTE i = 0; i < r->next_argument_slot; ++i) {
    // Example: front_slots 2, next_layer_slot 4, first_argument_slot 5, next_argument_slot 8 reads
    // slots 2, 3, 5, 6 and 7 and leaves 0, 1 and 4 as empty strings.
    const bool filled = (i >= r->front_slots && i < r->next_layer_slot) || i >= r->first_argument_slot;
    const bxlog::descriptor& d = r->descriptors[i];
    got.slots.emplace_back(filled ? std::string(reinterpret_cast<const char*>(d.address), d.size) : std::string());
  }
  HostLogger* host = of(self);
  std::lock_guard<std::mutex> hold(host->lock_);
  host->received_.push_back(std::move(got));
  return 0;
}

void HostLogger::on_release(bxlog::logger* self) { ++of(self)->releases_; }

// Keeps a nonzero channel as given and answers 7 for channel 0.
DWORD HostLogger::on_open(bxlog::logger*, DWORD channel, const bxlog::module_identity*) { return channel ? channel : 7; }

// Records the filter of every question; with max_level 6, level 3 is enabled and level 7 is not.
BYTE HostLogger::on_is_enabled(bxlog::logger_sink* self, BYTE level, DWORD filter, DWORD) {
  HostLogger* host = of(self);
  std::lock_guard<std::mutex> hold(host->lock_);
  host->filters_.push_back(filter);
  return level <= host->max_level_;
}

void HostLogger::on_close(bxlog::logger_sink* self, DWORD channel) {
  HostLogger* host = of(self);
  std::lock_guard<std::mutex> hold(host->lock_);
  host->closed_.push_back(channel);
}

std::vector<std::string> RecordingLogger::lines() {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

tyk::log::stream_line RecordingLogger::stream(int level, const tyk::log::area_tag& tag) {
  // Built over a null logger, not this one: only vlog adds to lines().
  return tyk::log::stream_line(nullptr, level, tag);
}

void RecordingLogger::vlog_ex(int level, const tyk::log::area_tag* tag, int, const char* format, va_list arguments) {
  vlog(level, tag, format, arguments);
}

// Any wide-character line fails the running test.
void RecordingLogger::vlog_w(int, const tyk::log::area_tag*, const wchar_t*, va_list) { ADD_FAILURE() << "wide line"; }

void RecordingLogger::vlog(int level, const tyk::log::area_tag* tag, const char* format, va_list arguments) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_;
  // calls_ is counted before the threshold test, so with threshold 3 a level 2 line counts as a
  // call but adds no line.
  if (level < threshold_) return;
  std::string text;
  string_vformat(text, format, arguments);
  lines_.push_back(std::to_string(level) + " " + tag->c_str() + ": " + text);
}

}  // namespace nevo_test
