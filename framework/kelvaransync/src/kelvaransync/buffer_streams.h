// The request and response bodies of the remote-configuration exchange, held in memory.
#pragma once
#include <cstdint>
#include <vector>

#include "net/http_request.h"

namespace tyk::kelvaransync {

// A copy of the request body, handed out from the front.
class BufferInputStream : public tyk::net::IInputStream {
 public:
  explicit BufferInputStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The bytes still unread.
  uint64_t GetSize() override { return bytes_.size() - read_; }
  uint64_t Read(void* buffer, uint64_t capacity) override;

 private:
  std::vector<uint8_t> bytes_;
  size_t read_ = 0;
};

// The response body as it arrives.
class BufferOutputStream : public tyk::net::IOutputStream {
 public:
  void Reserve(uint64_t) override {}
  void Write(const void* data, uint64_t size) override;
  // Answers 0: nothing is resumed into this stream.
  int64_t GetSize() override { return 0; }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tyk::kelvaransync
