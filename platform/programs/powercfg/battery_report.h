// The battery report that "powercfg /batteryreport" writes: the installed batteries, the
// recent power states and drains, the usage and capacity history, and battery life
// estimates from the observed drains, ending with the estimate since the OS was installed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kq/machine/batteries.h"
#include "kq/machine/power.h"

namespace powercfg {

struct ReportInput {
  int64_t now = 0;  // FILETIME
  std::string computer_name, system_product, bios, os_build;
  bool ac_online = true;
  std::vector<kq::machine::power::Battery> batteries;   // installed ones
  std::vector<kq::machine::batteries::Sample> history;  // oldest first
  int duration_days = 3;                                // of the recent sections
};

// The report as UTF-8 HTML. Times are shown in the machine's local time.
std::string render_battery_report(const ReportInput& in);

}  // namespace powercfg
