// Failures a test asks of an API through the machine's meta table: "fault.<function>"
// holds the Win32 error code the function fails with (absent or 0: it works).
#include <cstdlib>
#include <string>

#include "internal.h"
#include "kq/machine/machine.h"

namespace kq::win32 {

DWORD api_fault(const char* function) {
  try {
    if (kq::machine::existing_root().empty()) return 0;
    const std::string value = kq::machine::meta(std::string("fault.") + function);
    return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kq::win32
