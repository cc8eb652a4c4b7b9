/*
 * Tells whether the machine runs on battery by asking GetSystemPowerStatus, retrying when the call
 * fails or reports the AC line as neither online nor offline.
 */
#include "perf_meter_fallback.h"

#include <windows.h>

#include "log/line_prefix.h"

namespace PerfMeter {

namespace {
const tyk::log::area_tag g_tag("performance");
}

uint8_t BatteryDevicesInfo::BatteryMode() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Sleeps only before a retry, so a first answer comes without delay.
    if (attempt) Sleep(1000);
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) {
      TYK_LOG(7, &g_tag, L"GetSystemPowerStatus fails with error: %d", static_cast<int>(GetLastError()));
      continue;
    }
    if (status.ACLineStatus == AC_LINE_OFFLINE) return 1;
    if (status.ACLineStatus == AC_LINE_ONLINE) return 0;
  }
  TYK_LOG(7, &g_tag, L"GetSystemPowerStatus did not return the system status, asuuming AC");
  return 0;
}

}  // namespace PerfMeter
