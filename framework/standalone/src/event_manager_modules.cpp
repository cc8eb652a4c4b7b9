/*
 * Binds three modules, each in a library loaded on first use, through two exports per library: one
 * that creates the module and one that returns its lifetime object. Each namespace wraps its pair
 * of functions in a ModuleInterface instance, and its accessor fetches the live module from that
 * instance and throws when there is none. The telemetry and client accessors also run the version
 * check on every call. The event manager accessor leaves that to its callers, as
 * acquire_event_manager_module does for each event it makes.
 */
#include "standalone/event_manager_modules.h"

#include "exceptions/exceptions.h"
#include "mi/delay_load.h"
#include "mi/module_interface.h"
#include "mi/version_check.h"

namespace {

// constinit forces constant initialization, so each library object is ready before the import
// objects that refer to it are built.
constinit tyk::mi::delay_load::library g_hub("tykeventhub.dll");
tyk::mi::delay_load::import g_create_hub(g_hub, "tyk_event_manager_detail_CreateEventManagerModule");
tyk::mi::delay_load::import g_hub_lifetime(g_hub, "tyk_event_manager_detail_GetModuleLifetimeObject");
constinit tyk::mi::delay_load::library g_sink("tykeventsink.dll");
tyk::mi::delay_load::import g_create_sink(g_sink, "tyk_event_manager_dorvak_detail_CreateEventManagerDorvakModule");
tyk::mi::delay_load::import g_sink_lifetime(g_sink, "tyk_event_manager_dorvak_detail_GetModuleLifetimeObject");
constinit tyk::mi::delay_load::library g_report("tykreport.dll");
tyk::mi::delay_load::import g_create_report(g_report, "tyk_dorvak_client_detail_CreateDorvakClientModule");
tyk::mi::delay_load::import g_report_lifetime(g_report, "tyk_dorvak_client_detail_GetModuleLifetimeObject");

// The module of an instance, or null once its holder was torn down at exit. The holder
// keeps the module alive while the library is loaded.
template <class Instance>
auto module_of() -> typename Instance::interface_type* {
  return tyk::mi::alive_module<Instance>().get();
}

// Turns a null module into a tyk::exceptions::error carrying the given text; a non-null pointer
// passes through unchanged.
template <class I>
I* required(I* module, const char* missing) {
  if (!module) throw tyk::exceptions::error(missing);
  return module;
}

// check_versions runs against the expected number on every call, so each use of an accessor built
// on it repeats the check.
template <class I>
I* checked(I* module, int expected) {
  tyk::mi::check_versions(*module, expected);
  return module;
}

}  // namespace

namespace tyk::event_manager::detail {

namespace {
using instance = tyk::mi::ModuleInterface<IModule, &CreateEventManagerModule, &GetModuleLifetimeObject, LibraryDescriptor>;
}

std::shared_ptr<IModule> CreateEventManagerModule() {
  // decltype of the exported declaration gives call the exact function signature to use for the
  // import.
  return g_create_hub.call<decltype(::tyk_event_manager_detail_CreateEventManagerModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_hub_lifetime.call<decltype(::tyk_event_manager_detail_GetModuleLifetimeObject)>();
}

// No version check here; EventManager::Init checks the module itself after fetching it.
IModule* event_manager_module() { return required(module_of<instance>(), "Event manager module is not available."); }

void acquire_event_manager_module(std::shared_ptr<IEvent>& event, uint32_t product_code, int32_t category,
                                  int32_t type) {
  // The event comes back through the out parameter; a null one throws before the version checks
  // would dereference it.
  event_manager_module()->CreateEvent(event);
  if (!event) throw tyk::exceptions::error("The event manager module made no event.");
  tyk::mi::check_interface_version(*event);
  tyk::mi::check_own_version(*event, IEvent::version);
  // Initialize runs only after both version checks have passed.
  event->Initialize(product_code, category, type);
}

void set_product_identity(const std::shared_ptr<IProductIdentity>& identity) {
  // Throws through event_manager_module when the module is gone.
  event_manager_module()->GetEventManager()->SetProductIdentity(identity);
}

}  // namespace tyk::event_manager::detail

namespace tyk::event_manager::dorvak::detail {

namespace {
using instance = tyk::mi::ModuleInterface<IModule, &CreateEventManagerDorvakModule, &GetModuleLifetimeObject,
                                          LibraryDescriptor>;
}

std::shared_ptr<IModule> CreateEventManagerDorvakModule() {
  return g_create_sink.call<decltype(::tyk_event_manager_dorvak_detail_CreateEventManagerDorvakModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_sink_lifetime.call<decltype(::tyk_event_manager_dorvak_detail_GetModuleLifetimeObject)>();
}

IModule* get_telemetry_module() {
  return checked(required(module_of<instance>(), "Event manager telemetry module is not available."),
                 IModule::version);
}

}  // namespace tyk::event_manager::dorvak::detail

namespace tyk::dorvak_client::detail {

namespace {
using instance = tyk::mi::ModuleInterface<IDorvakClientModule, &CreateDorvakClientModule, &GetModuleLifetimeObject,
                                          DorvakClientLibraryDescriptor>;
}

std::shared_ptr<IDorvakClientModule> CreateDorvakClientModule() {
  return g_create_report.call<decltype(::tyk_dorvak_client_detail_CreateDorvakClientModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_report_lifetime.call<decltype(::tyk_dorvak_client_detail_GetModuleLifetimeObject)>();
}

// Unlike get_client_module, returns null instead of throwing and skips the version check.
IDorvakClientModule* client_module_ptr() { return module_of<instance>(); }

IDorvakClientModule* get_client_module() {
  return checked(required(client_module_ptr(), "Telemetry client module is not available."),
                 IDorvakClientModule::version);
}

}  // namespace tyk::dorvak_client::detail
