// The request and response bodies of the remote-configuration exchange, held in memory.
#pragma once
#include <cstdint>
#include <vector>

#include "exceptions/exceptions.h"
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

// What a bounded stream throws once the body is known to exceed its bound.
class AnswerTooLarge : public tyk::exceptions::error {
 public:
  explicit AnswerTooLarge(uint64_t limit);
};

// The response body as it arrives, at most `limit` bytes of it: an announced size or a
// write beyond the bound throws AnswerTooLarge, and so does everything after that (a
// transport's second try included). Nothing beyond the bound is ever held.
class BufferOutputStream : public tyk::net::IOutputStream {
 public:
  explicit BufferOutputStream(uint64_t limit) : limit_(limit) {}
  void Reserve(uint64_t size) override;
  void Write(const void* data, uint64_t size) override;
  // Answers 0: nothing is resumed into this stream.
  int64_t GetSize() override { return 0; }

  // True once the body went beyond the bound.
  bool Refused() const { return refused_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Hands the body over; the stream is empty afterwards.
  std::vector<uint8_t> TakeBytes() { return std::move(bytes_); }

 private:
  [[noreturn]] void Refuse();

  uint64_t limit_;
  bool refused_ = false;
  std::vector<uint8_t> bytes_;
};

}  // namespace tyk::kelvaransync
