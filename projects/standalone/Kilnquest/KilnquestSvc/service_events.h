// The service's event callbacks, called by the host's control handler on the dispatcher
// thread, one at a time. Power and device events are copied into a work item and handed
// to the schedule timer as a one-shot timer, so the handler returns at once; the work
// reaches the performance module on the timer queue's threads (several items may run
// at once, in no set order). Session changes are handled at once. None of them throws.
#pragma once
#include <windows.h>

// SERVICE_CONTROL_POWEREVENT: the event type and, for PBT_POWERSETTINGCHANGE, the
// POWERBROADCAST_SETTING.
void powerEventNotification(DWORD eventType, LPVOID eventData);
// SERVICE_CONTROL_DEVICEEVENT for network-adapter interfaces: arrivals and removals of
// adapters whose medium is wireless (native 802.11, 802.3 over Wi-Fi, or wireless WAN)
// set the Wi-Fi enable flag.
void deviceEventNotification(DWORD eventType, LPVOID eventData);
// SERVICE_CONTROL_SESSIONCHANGE: the user-interface session table, and a logon for the
// optimisations' session hooks.
void serviceSessionChange(DWORD eventType, LPVOID eventData);
