// What the performance meter uses of the product's performance module (plug-in
// "Performance"): its entry for Windows power broadcasts, which the virtual battery
// feeds. The module itself lives with the power management core.
#pragma once
#include <windows.h>

#include "standalone/library.h"

namespace batt {

class PerformanceModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"Performance";
  // A power broadcast as the service's control handler receives it: the event type and,
  // for PBT_POWERSETTINGCHANGE, the POWERBROADCAST_SETTING (may be null).
  void PowerEvent(DWORD eventType, const void* setting);
};

}  // namespace batt
