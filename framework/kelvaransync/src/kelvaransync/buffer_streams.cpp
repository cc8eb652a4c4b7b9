#include "buffer_streams.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace tyk::kelvaransync {

AnswerTooLarge::AnswerTooLarge(uint64_t limit)
    : error(ERROR_FILE_TOO_LARGE, "The answer is larger than %I64u bytes", limit) {}

uint64_t BufferInputStream::Read(void* buffer, uint64_t capacity) {
  const size_t count = static_cast<size_t>(std::min<uint64_t>(capacity, bytes_.size() - read_));
  if (count == 0) return 0;
  std::memcpy(buffer, bytes_.data() + read_, count);
  read_ += count;
  return count;
}

void BufferOutputStream::Refuse() {
  refused_ = true;
  bytes_.clear();
  bytes_.shrink_to_fit();
  throw AnswerTooLarge(limit_);
}

void BufferOutputStream::Reserve(uint64_t size) {
  if (refused_ || size > limit_) Refuse();
  bytes_.reserve(static_cast<size_t>(size));
}

void BufferOutputStream::Write(const void* data, uint64_t size) {
  if (refused_ || size > limit_ - bytes_.size()) Refuse();
  const size_t needed = bytes_.size() + static_cast<size_t>(size);
  // Grown by doubling as usual, but never past the bound.
  if (needed > bytes_.capacity())
    bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(limit_, std::max(needed, 2 * bytes_.capacity()))));
  const auto* first = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), first, first + size);
}

}  // namespace tyk::kelvaransync
