/*
 * Routes device paths to registered resolvers and DeviceIoControl calls to the device behind a
 * handle. register_device_resolver appends to one process-wide list under its mutex.
 * is_device_path decides whether a path takes the device branch, and open_device then asks each
 * resolver in the order they were registered. The first resolver to return a device has it wrapped
 * in a handle.
 */
#include "devices_io.h"

#include <winioctl.h>

#include <mutex>
#include <vector>

#include "kq/machine/text.h"

namespace kq::win32 {

namespace {

struct Resolvers {
  std::mutex mu;
  std::vector<DeviceResolver> list;
};

Resolvers& resolvers() {
  // The list is created once and never deleted, so it stays usable even while static objects are
  // being destroyed.
  static Resolvers* r = new Resolvers;
  return *r;
}

}  // namespace

void register_device_resolver(DeviceResolver resolver) {
  auto& r = resolvers();
  std::lock_guard lock(r.mu);
  r.list.push_back(std::move(resolver));
}

bool is_device_path(std::wstring_view p) {
  // The path needs at least five characters: the prefix "\\.\" or "\\?\" and then at least one
  // more.
  if (p.size() < 5 || p[0] != L'\\' || p[1] != L'\\' || (p[2] != L'.' && p[2] != L'?') || p[3] != L'\\') return false;
  std::wstring_view rest = p.substr(4);
  // "\\?\C:\..." is a file path, "\\?\Volume{...}" a volume.
  // "\\.\C:" alone is the drive's volume.
  if (rest.size() >= 2 && rest[1] == L':' && !(p[2] == L'.' && rest.size() == 2)) return false;
  // Only the "\\?\" form treats a "Volume" prefix as a volume, compared without regard to case;
  // "\\.\Volume..." still counts as a device.
  if (p[2] == L'?' && kq::text::iequals(rest.substr(0, std::min<size_t>(rest.size(), 6)), L"Volume")) return false;
  return true;
}

HANDLE open_device(const std::wstring& path, DWORD access, DWORD share, bool inherit) {
  std::vector<DeviceResolver> list;
  {
    auto& r = resolvers();
    std::lock_guard lock(r.mu);
    // The list is copied under the lock, so the resolvers run without the lock held.
    list = r.list;
  }
  for (auto& resolve : list) {
    // The error is cleared before each resolver, so a null answer that leaves ERROR_SUCCESS means
    // "not this resolver's path" and the loop goes on.
    SetLastError(ERROR_SUCCESS);
    auto device = resolve(path, access, share);
    if (device) {
      SetLastError(ERROR_SUCCESS);
      return handle_insert(std::move(device), access, inherit);
    }
    // A resolver that owns the path but cannot open it ends the search, and its error stays as the
    // last error.
    if (GetLastError() != ERROR_SUCCESS) return INVALID_HANDLE_VALUE;
  }
  return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED) {
  auto device = handle_get_as<DeviceObject>(h);
  // A valid handle that is not a device gives ERROR_INVALID_FUNCTION; an unknown handle gives
  // ERROR_INVALID_HANDLE.
  if (!device) return fail(handle_get(h) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  DWORD n = 0;
  bool ok = device->ioctl(code, in, in_size, out, out_size, &n);
  // The count is written whether or not the ioctl succeeded.
  if (returned) *returned = n;
  return ok ? TRUE : FALSE;
}

}  // extern "C"
