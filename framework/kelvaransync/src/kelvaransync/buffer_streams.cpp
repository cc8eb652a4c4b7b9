#include "buffer_streams.h"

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

BufferOutputStream::~BufferOutputStream() {
  if (spill_ != INVALID_HANDLE_VALUE) CloseHandle(spill_);
}

void BufferOutputStream::Refuse() {
  refused_ = true;
  bytes_.clear();
  bytes_.shrink_to_fit();
  if (spill_ != INVALID_HANDLE_VALUE) CloseHandle(spill_);
  spill_ = INVALID_HANDLE_VALUE;
  throw AnswerTooLarge(limit_);
}

void BufferOutputStream::Reserve(uint64_t size) {
  if (refused_ || size > limit_) Refuse();
  if (size <= inMemory_) bytes_.reserve(static_cast<size_t>(size));
  else if (spill_ == INVALID_HANDLE_VALUE) Spill();
}

void BufferOutputStream::Write(const void* data, uint64_t size) {
  if (refused_ || size > limit_ - size_) Refuse();
  if (spill_ == INVALID_HANDLE_VALUE && size_ + size > inMemory_) Spill();
  if (spill_ != INVALID_HANDLE_VALUE) {
    WriteToSpill(data, static_cast<size_t>(size));
  } else {
    const auto* first = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
  }
  size_ += size;
}

void BufferOutputStream::Spill() {
  wchar_t folder[MAX_PATH + 1] = L"";
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH)
    throw tyk::exceptions::error(GetLastError(), "No temporary file for the answer");
  // Made by the open that makes it go with its handle, whatever becomes of the stream or
  // the process: a name made first (GetTempFileNameW's own file) would stay if the process
  // ended in between. A name taken means the next number.
  const UINT first = GetTickCount() & 0xFFFF;
  for (UINT i = 0; i < 0x10000 && spill_ == INVALID_HANDLE_VALUE; ++i) {
    const UINT unique = ((first + i) & 0xFFFF) ? (first + i) & 0xFFFF : 1;
    wchar_t path[MAX_PATH] = L"";
    if (!GetTempFileNameW(folder, L"kcf", unique, path))
      throw tyk::exceptions::error(GetLastError(), "No temporary file for the answer");
    spill_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (spill_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      throw tyk::exceptions::error(GetLastError(), "No temporary file for the answer");
  }
  if (spill_ == INVALID_HANDLE_VALUE)
    throw tyk::exceptions::error(ERROR_FILE_EXISTS, "No temporary file for the answer");
  WriteToSpill(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void BufferOutputStream::WriteToSpill(const void* data, size_t size) {
  DWORD written = 0;
  if (size != 0 && !WriteFile(spill_, data, static_cast<DWORD>(size), &written, nullptr))
    throw tyk::exceptions::error(GetLastError(), "Cannot keep the answer in its temporary file");
}

std::vector<uint8_t> BufferOutputStream::TakeBytes() {
  if (spill_ == INVALID_HANDLE_VALUE) {
    size_ = 0;
    return std::move(bytes_);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size_));
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(spill_, start, nullptr, FILE_BEGIN))
    throw tyk::exceptions::error(GetLastError(), "Cannot read the answer back");
  for (size_t at = 0; at < bytes.size();) {
    DWORD read = 0;
    if (!ReadFile(spill_, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &read, nullptr))
      throw tyk::exceptions::error(GetLastError(), "Cannot read the answer back");
    if (read == 0) throw tyk::exceptions::error(ERROR_HANDLE_EOF, "Cannot read the answer back");
    at += read;
  }
  CloseHandle(spill_);
  spill_ = INVALID_HANDLE_VALUE;
  size_ = 0;
  return bytes;
}

}  // namespace tyk::kelvaransync
