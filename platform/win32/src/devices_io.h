// Device objects: "\\.\<name>" paths and device-interface paths that CreateFileW opens
// and DeviceIoControl talks to. Each kind of device registers a resolver; the first that
// recognises a path opens it.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "internal.h"

namespace kq::win32 {

class DeviceObject : public IoObject {
 public:
  // DeviceIoControl; returns false with the last error set. *returned is the number of
  // output bytes written.
  virtual bool ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) = 0;
  bool read(void*, DWORD, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    return fail(ERROR_INVALID_FUNCTION);
  }
  bool write(const void*, DWORD, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    return fail(ERROR_INVALID_FUNCTION);
  }
  DWORD file_type() const override { return FILE_TYPE_CHAR; }
};

// Opens the device a path names, or returns null: with the last error set when the path
// is the resolver's but cannot be opened (a missing device: ERROR_FILE_NOT_FOUND), with
// ERROR_SUCCESS when the path is not the resolver's.
using DeviceResolver =
    std::function<std::shared_ptr<DeviceObject>(const std::wstring& path, DWORD access, DWORD share)>;
void register_device_resolver(DeviceResolver resolver);

// True when a path names a device rather than a file ("\\.\X", "\\?\X" that is no drive
// path or volume).
bool is_device_path(std::wstring_view path);
// CreateFileW's branch for device paths.
HANDLE open_device(const std::wstring& path, DWORD access, DWORD share, bool inherit);

}  // namespace kq::win32
