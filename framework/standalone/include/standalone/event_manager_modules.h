// The maker's telemetry libraries as the program reaches them, each loaded on first use
// through its module-interface instance: the event manager (tykeventhub.dll), its
// telemetry module (tykeventsink.dll) and the telemetry client (tykreport.dll).
//
// Accessors hand out raw pointers to modules that live until the process ends; a module
// that is gone (after the holders were torn down at exit) raises tyk::exceptions::error,
// a library that cannot be loaded tyk::exceptions::delay_load_failed.
#pragma once
#include <cstdint>
#include <memory>

#include "tyk/dorvak_client/dorvak_client.h"
#include "tyk/event_manager/dorvak.h"
#include "tyk/event_manager/event_manager.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::event_manager::detail {

struct LibraryDescriptor {
  static constexpr const char* name = "tykeventhub.dll";
};
std::shared_ptr<IModule> CreateEventManagerModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The event manager module; its version is checked by the event manager when it starts.
IModule* event_manager_module();
// A new event of the module, its versions checked (tyk::WrongIfcVersion unless 3) before
// it is initialised with the three values.
void acquire_event_manager_module(std::shared_ptr<IEvent>& event, uint32_t product_code, int32_t category,
                                  int32_t type);
// Hands the product's identity to the module's event manager.
void set_product_identity(const std::shared_ptr<IProductIdentity>& identity);

}  // namespace tyk::event_manager::detail

namespace tyk::event_manager::dorvak::detail {

struct LibraryDescriptor {
  static constexpr const char* name = "tykeventsink.dll";
};
std::shared_ptr<IModule> CreateEventManagerDorvakModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The telemetry module, its version (5) checked at every call.
IModule* get_telemetry_module();

}  // namespace tyk::event_manager::dorvak::detail

namespace tyk::dorvak_client::detail {

struct DorvakClientLibraryDescriptor {
  static constexpr const char* name = "tykreport.dll";
};
std::shared_ptr<IDorvakClientModule> CreateDorvakClientModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The client module of the holder, unchecked; null when it is gone.
IDorvakClientModule* client_module_ptr();
// The client module, its version (6) checked at every call.
IDorvakClientModule* get_client_module();

}  // namespace tyk::dorvak_client::detail
