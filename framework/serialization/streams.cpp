/*
 * Implements the byte streams and the 32-bit little-endian number codec used by the binary
 * serialization.
 */
#include "serialization/streams.h"

#include <cstring>
#include <stdexcept>

namespace tyk::serialization {

void out_blob_stream::write(const void* data, size_t size) {
  if (!size) return;
  const auto* begin = static_cast<const unsigned char*>(data);
  bytes_.insert(bytes_.end(), begin, begin + size);
}

void in_blob_stream_base::read(void* data, size_t size) {
  // Checked before copying, so a short read throws with the position unchanged.
  if (size > remaining()) throw std::runtime_error("tyk::serialization::in_blob_stream_base::get_impl: Missing data");
  // memcpy is skipped for a zero size, where the pointers may be null.
  if (size) std::memcpy(data, bytes() + position_, size);
  position_ += static_cast<uint32_t>(size);
}

size_t in_blob_stream_base::remaining() const {
  size_t total = size();
  return position_ >= total ? 0 : total - position_;
}

void write_uint32(out_stream_ifc& stream, uint32_t value) {
  // Lowest byte first: 7 becomes 07 00 00 00, and 2147483647 becomes FF FF FF 7F.
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  stream.write(bytes, sizeof bytes);
}

uint32_t read_uint32(in_stream_ifc& stream) {
  unsigned char bytes[4];
  stream.read(bytes, sizeof bytes);
  return bytes[0] | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

}  // namespace tyk::serialization
