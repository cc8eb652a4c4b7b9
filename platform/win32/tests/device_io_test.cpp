#include <windows.h>

#include <cstring>

#include "../src/devices_io.h"
#include "kq/testing/machine_test.h"

namespace {

// Answers only code 7. An output buffer smaller than the input fails before anything is copied, so
// with an 8-byte output and 4 bytes in, it returns 4.
class EchoDevice : public kq::win32::DeviceObject {
 public:
  bool ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    if (code != 7) return kq::win32::fail(ERROR_INVALID_FUNCTION);
    if (out_size < in_size) return kq::win32::fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, in, in_size);
    *returned = in_size;
    return true;
  }
};

class DeviceIo : public kq::testing::MachineTest {};

TEST_F(DeviceIo, ResolversOpenTheirDevicesAndIoctlReachesThem) {
  // A function-local static registers the resolver once per process, even if the test runs again.
  static bool registered = [] {
    kq::win32::register_device_resolver([](const std::wstring& path, DWORD, DWORD) -> std::shared_ptr<kq::win32::DeviceObject> {
      if (path == L"\\\\.\\KqEcho") return std::make_shared<EchoDevice>();
      if (path == L"\\\\.\\KqAbsent") SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    });
    return true;
  }();
  (void)registered;
  HANDLE h = CreateFileW(L"\\\\.\\KqEcho", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char in[4] = {1, 2, 3, 4}, out[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, 7, in, 4, out, 8, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_FALSE(DeviceIoControl(h, 8, in, 4, out, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(L"\\\\.\\KqAbsent", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileW(L"\\\\.\\Nobody", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A plain file is no device.
  HANDLE f = CreateFileW(L"C:\\ProgramData\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A handle to an ordinary file has no device object behind it.
  EXPECT_FALSE(DeviceIoControl(f, 7, in, 4, out, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(f);
}

}  // namespace
