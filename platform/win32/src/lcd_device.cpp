// The laptop's display panel "\\.\LCD": its brightness is the active scheme's display
// brightness for each power source, and the policy in force is the present source's.
#include <ntddvdeo.h>
#include <powrprof.h>

#include <cstdio>
#include <cstring>

#include "devices_io.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/text.h"
#include "power_internal.h"

namespace machine = kq::machine;
namespace mpower = kq::machine::power;
namespace wpower = kq::win32::power;
using namespace kq::win32;

namespace {

// Device object for the panel; it answers only the display-brightness query, and every other
// control code fails with ERROR_INVALID_FUNCTION.
class Panel : public DeviceObject {
 public:
  // The byte count is zeroed first, so every failure path reports zero bytes returned.
  bool ioctl(DWORD code, const void*, DWORD, void* out, DWORD out_size, DWORD* returned) override {
    *returned = 0;
    if (code != IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS) return fail(ERROR_INVALID_FUNCTION);
    // The output must hold a whole DISPLAY_BRIGHTNESS; the input buffer is never read.
    if (!out || out_size < sizeof(DISPLAY_BRIGHTNESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    try {
      auto& c = machine::db();
      // The power-source reading and both scheme values are read inside one transaction on the
      // machine database.
      machine::Transaction tr(c, false);
      DISPLAY_BRIGHTNESS b{};
      b.ucDisplayPolicy = mpower::readings(c).ac_online ? DISPLAYPOLICY_AC : DISPLAYPOLICY_DC;
      auto level = [&c](bool ac) {
        auto v = wpower::active_value(c, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, ac);
        // A missing value or one above 100 becomes 100; for example, 150 gives 100.
        return static_cast<UCHAR>(v && *v <= 100 ? *v : 100);
      };
      b.ucACBrightness = level(true);
      b.ucDCBrightness = level(false);
      std::memcpy(out, &b, sizeof b);
      *returned = sizeof b;
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LCD DeviceIoControl exception: %s\n", e.what());
      return fail(ERROR_GEN_FAILURE);
    }
  }
};

// Runs at static initialisation and registers a resolver that compares the path case-insensitively
// and makes a new Panel for each matching open.
const bool registered = [] {
  register_device_resolver([](const std::wstring& path, DWORD, DWORD) -> std::shared_ptr<DeviceObject> {
    if (!kq::text::iequals(path, L"\\\\.\\LCD")) return nullptr;
    return std::make_shared<Panel>();
  });
  return true;
}();

}  // namespace
