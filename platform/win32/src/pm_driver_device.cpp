// The power-management driver's device "\\.\IBMPmDrv": present when the machine's
// keyboard-backlight interfaces include "pmdrv". Two buffered I/O controls read the
// state (bit 9 set when a keyboard backlight is there, bits 0-1 its level 0 to 2) and
// write the level.
#include <cstring>

#include "devices_io.h"
#include "internal.h"
#include "kq/machine/backlight.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace backlight = kq::machine::backlight;
using namespace kq::win32;

namespace {

constexpr DWORD kReadState = 0x00222680;   // device 0x22, function 0x9A0, buffered, any access
constexpr DWORD kWriteLevel = 0x00222684;  // function 0x9A1
constexpr uint32_t kBacklightPresent = 0x200;

class PmDriver : public DeviceObject {
 public:
  bool ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    *returned = 0;
    try {
      auto cfg = backlight::config();
      bool ours = cfg.backend == "pmdrv";
      if (code == kReadState) {
        if (in_size < 4 || !in) return fail(ERROR_INVALID_PARAMETER);
        if (out_size < 4 || !out) return fail(ERROR_INSUFFICIENT_BUFFER);
        uint32_t state = ours ? kBacklightPresent | backlight::level(kq::machine::db()) : 0;
        std::memcpy(out, &state, 4);
        *returned = 4;
        return true;
      }
      if (code == kWriteLevel) {
        if (in_size < 4 || !in) return fail(ERROR_INVALID_PARAMETER);
        if (!ours) return fail(ERROR_NOT_SUPPORTED);
        uint32_t level;
        std::memcpy(&level, in, 4);
        if (level > 2) return fail(ERROR_INVALID_PARAMETER);
        backlight::set_level(level);
        return true;
      }
      return fail(ERROR_INVALID_FUNCTION);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IBMPmDrv DeviceIoControl exception: %s\n", e.what());
      return fail(ERROR_GEN_FAILURE);
    }
  }
};

const bool registered = [] {
  register_device_resolver([](const std::wstring& path, DWORD, DWORD) -> std::shared_ptr<DeviceObject> {
    if (!kq::text::iequals(path, L"\\\\.\\IBMPmDrv")) return nullptr;
    try {
      if (backlight::config().has("pmdrv")) return std::make_shared<PmDriver>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IBMPmDrv open exception: %s\n", e.what());
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  });
  return true;
}();

}  // namespace
