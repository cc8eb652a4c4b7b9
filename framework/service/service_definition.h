// What a program tells the single-service host about one of its services: the name, the
// callbacks and the host's options. Every callback may be empty.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

struct ServiceDefinition {
  enum Flag : uint32_t {
    // init returning false ends the process at once with exit code 575; an ordinary stop
    // clears the flag before it calls stop.
    TerminateOnInitFailure = 0x01,
    // The first report says SERVICE_RUNNING instead of SERVICE_START_PENDING.
    RunningBeforeInit = 0x02,
    // The callback library stays loaded after the service has ended.
    KeepModuleLoaded = 0x04,
    // Stop and pre-shutdown do not wait for init to finish.
    StopWithoutInitWait = 0x08,
    // SERVICE_ACCEPT_STOP is not reported and SERVICE_CONTROL_STOP is refused.
    StopNotAccepted = 0x10,
    // After run: notifications of the power source, the battery percentage, the console
    // display state and the scheme personality.
    PowerSettingNotifications = 0x20,
    // A watchdog raises a self-dump when init or a pre-shutdown takes too long.
    Watchdog = 0x40,
    // The dispatcher holds the exclusive-execution mutex 0x2007B (0x2007C for the other
    // flag); a second instance exits.
    ExclusiveInstance = 0x80,
    ExclusiveInstanceAlt = 0x100,
  };

  std::wstring name;
  // The file name of a library beside the executable that supplies the callbacks
  // (exports ServiceInit, ServiceRun, ...); empty when they are given here.
  std::wstring moduleName;
  // False: the service failed to start.
  std::function<bool()> init;
  std::function<void()> run;
  std::function<bool()> stop;
  std::function<bool()> shutdown;
  // User-defined controls 128 to 253.
  std::function<void(DWORD control)> custom;
  // (event type, event data) of SERVICE_CONTROL_DEVICEEVENT, _SESSIONCHANGE, _POWEREVENT.
  std::function<void(DWORD, LPVOID)> deviceEvent;
  std::function<void(DWORD, LPVOID)> sessionChange;
  std::function<void(DWORD, LPVOID)> powerEvent;
  uint32_t flags = 0;
  // The device-interface class of the device notification.
  GUID deviceInterfaceClass{};
};
