// The telemetry module of tykeventsink.dll: turns the event manager's events into the
// telemetry client's records. A consumer made for a client passes every event it is
// given, with the product's identity, to that client.
#pragma once
#include <memory>
#include <string>

#include "tyk/dorvak_client/dorvak_client.h"
#include "tyk/event_manager/event_manager.h"

namespace tyk::event_manager::dorvak {

class IEventConsumer : public tyk::event_manager::IEventConsumer {
 public:
  static constexpr int version = 3;
  // The telemetry consumer's own version (interface_version() answers the base's, 2).
  virtual int consumer_version() const = 0;
};

class IModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 5;
  virtual void SetLogFile(const std::wstring& path) = 0;
  virtual std::shared_ptr<IEventConsumer> CreateEventConsumer(
      const std::shared_ptr<tyk::dorvak_client::IDorvakClient>& client) = 0;
};

}  // namespace tyk::event_manager::dorvak

// Exports of tykeventsink.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::event_manager::dorvak::IModule>
tyk_event_manager_dorvak_detail_CreateEventManagerDorvakModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_manager_dorvak_detail_GetModuleLifetimeObject();
