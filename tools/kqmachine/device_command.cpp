// "kqmachine device": device-interface arrivals and removals, which reach the services
// that registered for the interface class as device events.
#include <cstdio>
#include <stdexcept>

#include "commands.h"
#include "kq/machine/device_events.h"
#include "kq/machine/text.h"

namespace kqmachine {

int device_command(const Args& args) {
  if (args.size() != 3 || (args[0] != L"arrive" && args[0] != L"remove")) {
    std::fputs(
        "usage: kqmachine device arrive|remove <interface class guid> <interface name>\n"
        "       (the name is the interface's symbolic link, \\\\?\\...#{class guid})\n",
        stderr);
    return 2;
  }
  try {
    if (args[0] == L"arrive") kq::machine::device_interface_arrival(args[1], args[2]);
    else kq::machine::device_interface_removal(args[1], args[2]);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kqmachine
