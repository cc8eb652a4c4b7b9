// Byte streams of the binary serialization: an output stream that appends to a vector it
// owns, and an input stream with a 32-bit read position over a vector it only references.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tyk::serialization {

class out_stream_ifc {
 public:
  virtual ~out_stream_ifc() = default;
  virtual void write(const void* data, size_t size) = 0;
};

class out_blob_stream final : public out_stream_ifc {
 public:
  void write(const void* data, size_t size) override;
  std::vector<unsigned char>& data() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

class in_stream_ifc {
 public:
  virtual ~in_stream_ifc() = default;
  // Copies the next `size` bytes and advances; std::runtime_error "...: Missing data"
  // (position unchanged) when fewer are left.
  virtual void read(void* data, size_t size) = 0;
  // Bytes after the position (0 at or past the end).
  virtual size_t remaining() const = 0;
  // All bytes of the stream.
  virtual size_t size() const = 0;
};

class in_blob_stream_base : public in_stream_ifc {
 public:
  void read(void* data, size_t size) override;
  size_t remaining() const override;

 protected:
  virtual const unsigned char* bytes() const = 0;
  uint32_t position_ = 0;
};

class in_blob_ref_stream final : public in_blob_stream_base {
 public:
  explicit in_blob_ref_stream(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  size_t size() const override { return bytes_.size(); }

 protected:
  const unsigned char* bytes() const override { return bytes_.data(); }

 private:
  const std::vector<unsigned char>& bytes_;
};

// 32-bit little-endian numbers.
void write_uint32(out_stream_ifc& stream, uint32_t value);
uint32_t read_uint32(in_stream_ifc& stream);

}  // namespace tyk::serialization
