// The event manager of tykeventhub.dll: the service's telemetry events are made here,
// given a payload by the service and handed to the attached consumers, which pass them
// on to the telemetry client. The product describes itself through IProductIdentity,
// which the manager hands to its consumers with every event.
//
// - Events sent while the manager is not started are dropped (and logged).
// - SendEvent delivers on the caller's thread to every consumer attached at that moment;
//   what a consumer throws is logged and does not reach the sender.
// - SetLogFile("") switches the module's log off.
#pragma once
// Before IModule: under UNICODE windows.h names its CreateEvent member CreateEventW, so
// every file that declares, overrides or calls it must see windows.h alike.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk.h"
#include "tyk/version_check.h"

namespace tyk::event_manager {

// What the product says of itself (made by the program). Each getter answers false when
// it has no value; the out argument is then left alone unless said otherwise.
class IProductIdentity : public tyk::InterfaceBase {
 public:
  static constexpr int version = 7;
  virtual bool GetProductCode(uint32_t& code) = 0;
  virtual bool GetProductSubcode(uint32_t& subcode) = 0;
  virtual bool GetProductVersion(std::wstring& text) = 0;
  virtual bool GetBuildNumber(uint32_t& build) = 0;
  virtual bool GetReserved1(std::wstring& value) = 0;
  virtual bool GetCookie(std::wstring& cookie) = 0;
  virtual bool GetHardwareId(std::wstring& id) = 0;
  virtual bool GetInstallationGuid(std::wstring& guid) = 0;
  virtual bool GetReserved2(std::wstring& value) = 0;
  virtual bool GetReserved3(std::wstring& value) = 0;
  virtual std::vector<std::string> GetBlockNames() = 0;
  virtual bool GetBlock(const std::string& name, std::vector<uint8_t>& bytes) = 0;
  virtual bool GetReserved4(std::wstring& value) = 0;
  virtual bool GetReserved5(std::wstring& value) = 0;
};

// One telemetry event: who sends it (product code), what it is (category and type) and
// its payload, a serialised message.
class IEvent : public tyk::InterfaceBase {
 public:
  static constexpr int version = 3;
  virtual void Initialize(uint32_t product_code, int32_t category, int32_t type) = 0;
  // The payload and how it is encoded (`format`, `format_version`: the program passes -1
  // and 1 for a serialised message).
  virtual void SetPayload(int32_t format, int32_t format_version, const std::vector<uint8_t>& bytes) = 0;
  virtual void SetEmptyPayload(int32_t format, int32_t format_version, const std::vector<uint8_t>& bytes) = 0;
  virtual uint32_t GetProductCode() const = 0;
  virtual int32_t GetCategory() const = 0;
  virtual int32_t GetType() const = 0;
  virtual void GetPayload(int32_t& format, int32_t& format_version, std::vector<uint8_t>& bytes) const = 0;
  // When the event was made: UTC, 100-ns units since 1601 (FILETIME).
  virtual uint64_t GetCreationTime() const = 0;
};

class IEventConsumer : public tyk::InterfaceBase {
 public:
  static constexpr int version = 2;
  // `identity` may be empty (none handed to the manager yet).
  virtual void Consume(const std::shared_ptr<IEvent>& event, const std::shared_ptr<IProductIdentity>& identity) = 0;
};

class IEventManager : public tyk::InterfaceBase {
 public:
  static constexpr int version = 3;
  virtual void SetProductIdentity(const std::shared_ptr<IProductIdentity>& identity) = 0;
  virtual void SendEvent(const std::shared_ptr<IEvent>& event) = 0;
  virtual void AddConsumer(const std::shared_ptr<IEventConsumer>& consumer) = 0;
  virtual void RemoveConsumer(const std::shared_ptr<IEventConsumer>& consumer) = 0;
};

class IModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 4;
  virtual void SetLogFile(const std::wstring& path) = 0;
  virtual void Start() = 0;
  virtual std::shared_ptr<IEventManager> GetEventManager() = 0;
  virtual void Stop() = 0;
  // A new event, not initialised.
  virtual void CreateEvent(std::shared_ptr<IEvent>& event) = 0;
};

}  // namespace tyk::event_manager

// Exports of tykeventhub.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::event_manager::IModule> tyk_event_manager_detail_CreateEventManagerModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_manager_detail_GetModuleLifetimeObject();
