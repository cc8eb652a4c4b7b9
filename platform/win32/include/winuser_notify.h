// Power-setting, device and session-change notifications (winuser.h): what a service
// registers for with its status handle and what its HandlerEx receives.
#pragma once
#include "winnt.h"

#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE 0x0219
#define WM_WTSSESSION_CHANGE 0x02B1

// Power-broadcast event types (dwEventType of SERVICE_CONTROL_POWEREVENT).
#define PBT_APMQUERYSUSPEND 0x0000
#define PBT_APMQUERYSUSPENDFAILED 0x0002
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMECRITICAL 0x0006
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMBATTERYLOW 0x0009
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMOEMEVENT 0x000B
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define PBT_POWERSETTINGCHANGE 0x8013

// The data of PBT_POWERSETTINGCHANGE: DataLength bytes of the setting's value follow.
typedef struct {
  GUID PowerSetting;
  DWORD DataLength;
  UCHAR Data[1];
} POWERBROADCAST_SETTING, *PPOWERBROADCAST_SETTING;

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_CALLBACK 0x00000002
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

// Session-change codes (dwEventType of SERVICE_CONTROL_SESSIONCHANGE) and their data.
#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_REMOTE_CONNECT 0x3
#define WTS_REMOTE_DISCONNECT 0x4
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8
#define WTS_SESSION_REMOTE_CONTROL 0x9
#define WTS_SESSION_CREATE 0xa
#define WTS_SESSION_TERMINATE 0xb

typedef struct tagWTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

// Notifications of a power setting for the service whose status handle is hRecipient
// (Flags DEVICE_NOTIFY_SERVICE_HANDLE): PBT_POWERSETTINGCHANGE with the present value
// right away, then with each change, while the service accepts
// SERVICE_ACCEPT_POWEREVENT. The machine changes GUID_ACDC_POWER_SOURCE,
// GUID_BATTERY_PERCENTAGE_REMAINING, GUID_CONSOLE_DISPLAY_STATE and
// GUID_POWERSCHEME_PERSONALITY; other settings register and stay silent. Window
// recipients are not served (ERROR_NOT_SUPPORTED); another handle is
// ERROR_INVALID_HANDLE. Also found as "RegisterPowerSettingNotification" of user32.dll.
WINBASEAPI HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE hRecipient, LPCGUID PowerSettingGuid,
                                                                DWORD Flags);
WINBASEAPI BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY Handle);
// Device-interface arrivals and removals (dbt.h) for the service whose status handle is
// hRecipient: a DEV_BROADCAST_DEVICEINTERFACE_W filter names the interface class
// (DEVICE_NOTIFY_ALL_INTERFACE_CLASSES: every class). Other filters: ERROR_NOT_SUPPORTED
// (handle notifications) or ERROR_INVALID_DATA.
WINBASEAPI HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
WINBASEAPI BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);
