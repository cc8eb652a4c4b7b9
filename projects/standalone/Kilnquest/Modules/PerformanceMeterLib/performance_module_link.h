// What the performance meter uses of the product's performance module (plug-in
// "Performance"): its entry for Windows power broadcasts, which the virtual battery
// feeds. The performance module implements it; the meter finds it by the plug-in's name.
#pragma once
#include <windows.h>

namespace batt {

class IPowerBroadcastSink {
 public:
  static constexpr wchar_t plugin_name[] = L"Performance";
  // A power broadcast as the service's control handler receives it: the event type and,
  // for PBT_POWERSETTINGCHANGE, the POWERBROADCAST_SETTING (may be null).
  virtual void PowerEvent(DWORD eventType, const POWERBROADCAST_SETTING* setting) = 0;

 protected:
  ~IPowerBroadcastSink() = default;
};

}  // namespace batt
