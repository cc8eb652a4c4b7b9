// Announces the changes of a host power source as they happen. While any HostPowerWatch
// of a process lives (a registration for power-setting notifications, a wait on a
// battery) and the machine's source is "host", one thread of the process watches the
// host's power-supply folder and calls power::announce_host() on each change it sees:
// the kernel's device events of the power_supply subsystem for a folder under /sys,
// inotify on the folder and its supplies' files for another one (a test tree, whose
// files are read whole, as sysfs's are: a writer renames a finished file into place).
// No timer: a change the host reports no event for is seen by the next query.
//
// The thread starts with the first holder and ends with the last; it follows
// kqmachine's source changes (facility.battery rows) and never blocks the change feed,
// whose callback only wakes it.
#pragma once
#include <optional>
#include <string>

#include "kq/machine/power.h"

namespace kq::machine::power {

class HostPowerWatch {
 public:
  HostPowerWatch();
  ~HostPowerWatch();
  HostPowerWatch(const HostPowerWatch&) = delete;
  HostPowerWatch& operator=(const HostPowerWatch&) = delete;

  enum class Means { none, kernel_events, file_events };
  struct Status {
    Means means = Means::none;       // none: no holder, a simulated source, or watching failed
    std::string folder;              // the folder watched
    std::optional<Readings> reading; // the host's readings at the latest look
  };
  // This process's watcher now.
  static Status status();
};

}  // namespace kq::machine::power
