/*
 * Writes a response body into a file that is created when the stream is built. The constructor
 * opens the handle, Write pushes bytes through it in bounded chunks, GetSize asks the system for
 * the current length, and the destructor closes the handle. A default-built stream has no handle,
 * so Write and GetSize throw through no_file.
 */
#include "utils/file_output_stream.h"

#include "exceptions/exceptions.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::net {

namespace {
[[noreturn]] void no_file() {
  throw tyk::exceptions::error(tyk::exceptions::no_code, "No file was attached to SimpleFileOutputStream object");
}
}  // namespace

SimpleFileOutputStream::SimpleFileOutputStream(std::wstring path) : path_(std::move(path)) {
  // CREATE_ALWAYS truncates an existing file to zero length. Other processes may read the file
  // while it is being written, but they may not write to it.
  file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    std::string message;
    string_format(message, "Cannot %s '%ls', file for writing.", "create", path_.c_str());
    throw tyk::exceptions::error(error, message.c_str());
  }
}

SimpleFileOutputStream::~SimpleFileOutputStream() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void SimpleFileOutputStream::Write(const void* data, uint64_t size) {
  if (file_ == INVALID_HANDLE_VALUE) no_file();
  // The missing-file check comes first, so a stream with no file throws even for an empty write.
  if (!data || size == 0) return;
  // Every byte is written: a count beyond 32 bits takes several writes.
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Each write is capped at 1 GiB. For example, 3 GiB takes three writes of 0x40000000 bytes.
    const DWORD n = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
    DWORD written = 0;
    BOOL ok = WriteFile(file_, p, n, &written, nullptr);
    if (!ok || written != n) {
      // A write that reports success but writes fewer bytes leaves no system error, so
      // ERROR_WRITE_FAULT stands in as the code.
      DWORD error = ok ? ERROR_WRITE_FAULT : GetLastError();
      throw tyk::exceptions::error(error, ("Cannot write data to '" + to_narrow(path_) + "' file").c_str());
    }
    p += n;
    size -= n;
  }
}

int64_t SimpleFileOutputStream::GetSize() {
  if (file_ == INVALID_HANDLE_VALUE) no_file();
  LARGE_INTEGER size{};
  // A failed size query gives 0 instead of throwing.
  return GetFileSizeEx(file_, &size) ? size.QuadPart : 0;
}

}  // namespace tyk::net
