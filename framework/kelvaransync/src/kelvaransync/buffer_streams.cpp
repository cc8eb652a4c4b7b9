#include "buffer_streams.h"

#include <algorithm>
#include <cstring>

namespace tyk::kelvaransync {

uint64_t BufferInputStream::Read(void* buffer, uint64_t capacity) {
  const size_t count = static_cast<size_t>(std::min<uint64_t>(capacity, bytes_.size() - read_));
  if (count == 0) return 0;
  std::memcpy(buffer, bytes_.data() + read_, count);
  read_ += count;
  return count;
}

void BufferOutputStream::Write(const void* data, uint64_t size) {
  const auto* first = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), first, first + size);
}

}  // namespace tyk::kelvaransync
