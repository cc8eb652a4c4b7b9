// Output streams of the HTTP layer: where a response body goes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace tyk::net {

class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // The size the transport announces before it writes; a hint streams may ignore.
  virtual void Reserve(uint64_t) {}
  virtual void Write(const void* data, uint64_t size) = 0;
  virtual int64_t GetSize() = 0;
};

// A file written from its start. Write and GetSize throw tyk::exceptions::error (code -1)
// while no file is attached; a failed write throws with the Win32 error. The file stays
// open, shared for reading, until the stream is destroyed.
class SimpleFileOutputStream : public IOutputStream {
 public:
  SimpleFileOutputStream() = default;
  // Creates the file anew (replacing one of that name); throws tyk::exceptions::error with
  // the Win32 error and "Cannot create '<path>', file for writing." when it cannot.
  explicit SimpleFileOutputStream(std::wstring path);
  ~SimpleFileOutputStream() override;
  SimpleFileOutputStream(const SimpleFileOutputStream&) = delete;
  SimpleFileOutputStream& operator=(const SimpleFileOutputStream&) = delete;

  void Write(const void* data, uint64_t size) override;
  int64_t GetSize() override;

 private:
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

}  // namespace tyk::net
