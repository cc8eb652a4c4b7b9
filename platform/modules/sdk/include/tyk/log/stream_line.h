// A log line collected piece by piece and written at the end of its scope:
//   logger->stream(7, tag) << "open failed, error " << GetLastError();
// A line without a logger writes nothing.
#pragma once
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "tyk/log/logger.h"

namespace tyk::log {

class stream_line {
 public:
  stream_line(std::shared_ptr<ILogger> logger, int level, const area_tag& tag)
      : logger_(std::move(logger)), level_(level), tag_(tag) {}
  stream_line(stream_line&& other) noexcept
      : logger_(std::move(other.logger_)), level_(other.level_), tag_(other.tag_), text_(std::move(other.text_)) {}
  stream_line& operator=(stream_line&&) = delete;
  ~stream_line() {
    if (!logger_) return;
    try {
      logger_->log(level_, &tag_, "%s", text_.str().c_str());
    } catch (const std::exception&) {
      // A destructor must not throw; the line is lost.
    }
  }

  template <class T>
  stream_line& operator<<(const T& value) {
    try {
      text_ << value;
    } catch (const std::exception&) {
    }
    return *this;
  }

 private:
  std::shared_ptr<ILogger> logger_;
  int level_;
  area_tag tag_;
  std::ostringstream text_;
};

}  // namespace tyk::log
