// The request and response bodies of the remote-configuration exchange.
#pragma once
#include <windows.h>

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
// transport's second try included). Up to `inMemory` bytes are held in memory; a larger
// body goes to a temporary file that goes with the stream, so that an answer is only
// held whole once it has come whole and within the bound. Failures of that file throw
// tyk::exceptions::error with the Win32 code.
class BufferOutputStream : public tyk::net::IOutputStream {
 public:
  static constexpr size_t kInMemory = 1024 * 1024;

  explicit BufferOutputStream(uint64_t limit, size_t inMemory = kInMemory) : limit_(limit), inMemory_(inMemory) {}
  ~BufferOutputStream() override;
  BufferOutputStream(const BufferOutputStream&) = delete;
  BufferOutputStream& operator=(const BufferOutputStream&) = delete;

  void Reserve(uint64_t size) override;
  void Write(const void* data, uint64_t size) override;
  // Answers 0: nothing is resumed into this stream.
  int64_t GetSize() override { return 0; }

  // True once the body went beyond the bound.
  bool Refused() const { return refused_; }
  // The bytes received so far.
  uint64_t Size() const { return size_; }
  // Whether the body went to the temporary file.
  bool Spilled() const { return spill_ != INVALID_HANDLE_VALUE; }
  // Hands the body over (read back from the file when it went there); the stream is empty
  // afterwards.
  std::vector<uint8_t> TakeBytes();

 private:
  [[noreturn]] void Refuse();
  // Moves what is held to a new temporary file, which takes the rest.
  void Spill();
  void WriteToSpill(const void* data, size_t size);

  uint64_t limit_;
  size_t inMemory_;
  bool refused_ = false;
  uint64_t size_ = 0;
  std::vector<uint8_t> bytes_;
  HANDLE spill_ = INVALID_HANDLE_VALUE;
};

}  // namespace tyk::kelvaransync
