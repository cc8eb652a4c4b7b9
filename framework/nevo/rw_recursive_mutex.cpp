#include "tyk/framework/nevo/rw_recursive_mutex.h"

#include <string>
#include <system_error>

#include "log/log.h"
#include "utils/string_format.h"

namespace tyk::nevo {

namespace {

constexpr DWORD kMaxCount = 0xFFFFFFFFu;

const tyk::log::area_tag kTag("nevo");

void log_no_hold(const char* operation, DWORD thread) {
  std::string line;
  string_format(line, "rw_recursive_mutex.%s.fail the calling thread holds no such hold [thread:%u]", operation,
                static_cast<unsigned>(thread));
  tyk::log::write_at_level(7, &kTag, line.c_str());
}

[[noreturn]] void throw_too_many() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "rw_recursive_mutex: too many holds");
}

}  // namespace

void rw_recursive_mutex::lock() {
  const DWORD me = GetCurrentThreadId();
  if (writer_.load() == me) {
    if (write_count_ == kMaxCount) throw_too_many();
    ++write_count_;
    return;
  }
  {
    std::unique_lock<std::mutex> gate(gate_lock_);
    entry_gate_.wait(gate, [this] { return !write_entered_; });
    write_entered_ = true;
    drain_gate_.wait(gate, [this] { return reader_count_ == 0; });
  }
  writer_.store(me);
  write_count_ = 1;
}

void rw_recursive_mutex::unlock() {
  const DWORD me = GetCurrentThreadId();
  if (writer_.load() != me) {
    log_no_hold("unlock", me);
    return;
  }
  if (--write_count_ > 0) return;
  writer_.store(0);
  {
    std::lock_guard<std::mutex> gate(gate_lock_);
    write_entered_ = false;
  }
  entry_gate_.notify_all();
}

void rw_recursive_mutex::lock_shared() {
  const DWORD me = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> table(table_lock_);
    auto [found, inserted] = readers_.try_emplace(me, 1);
    if (!inserted) {
      if (found->second == kMaxCount) throw_too_many();
      ++found->second;
      return;
    }
  }
  std::unique_lock<std::mutex> gate(gate_lock_);
  entry_gate_.wait(gate, [this] { return !write_entered_ && reader_count_ != kMaxCount; });
  ++reader_count_;
}

void rw_recursive_mutex::unlock_shared() {
  const DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> table(table_lock_);
  auto entry = readers_.find(me);
  if (entry == readers_.end()) {
    log_no_hold("unlock_shared", me);
    return;
  }
  if (--entry->second > 0) return;
  readers_.erase(entry);
  bool writer_entered;
  DWORD left;
  {
    std::lock_guard<std::mutex> gate(gate_lock_);
    writer_entered = write_entered_;
    left = --reader_count_;
  }
  if (writer_entered) {
    if (left == 0) drain_gate_.notify_one();
  } else if (left == kMaxCount - 1) {
    entry_gate_.notify_all();
  }
}

bool rw_recursive_mutex::writer_entered() const {
  std::lock_guard<std::mutex> gate(gate_lock_);
  return write_entered_;
}

}  // namespace tyk::nevo
