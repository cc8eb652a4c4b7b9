/*
 * Binds the settings module's entry points from a library that is loaded on demand. Two named
 * imports provide the module and its lifetime object. settings_module returns the interface's
 * current module, or null once it has expired, and the DWORD reader built on it reports
 * ERROR_MOD_NOT_FOUND in that case.
 */
#include "standalone/settings_module.h"

#include "mi/delay_load.h"

namespace tyk::settings::detail {

namespace {
// constinit gives the library object constant initialization, so the imports below can refer to it
// at any point during startup.
constinit tyk::mi::delay_load::library g_confstore("tykconfstore.dll");
tyk::mi::delay_load::import g_acquire(g_confstore, "tyk_settings_detail_AcquireSettingsModule");
tyk::mi::delay_load::import g_lifetime(g_confstore, "tyk_settings_detail_GetModuleLifetimeObject");
}  // namespace

std::shared_ptr<ISettingsModule> AcquireSettingsModule() {
  // The declared type of the exported function fixes the signature the import is called with.
  return g_acquire.call<decltype(::tyk_settings_detail_AcquireSettingsModule)>();
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_lifetime.call<decltype(::tyk_settings_detail_GetModuleLifetimeObject)>();
}

ISettingsModule* settings_module() {
  // The module lives as long as the library's lifetime object keeps it.
  return settings_module_interface().get_module().lock().get();
}

}  // namespace tyk::settings::detail

namespace tyk {

// Returns ERROR_MOD_NOT_FOUND when no settings module is loaded; otherwise it returns the module's
// own status.
int32_t RequireAlreadyLoaded<SettingsModule>::get(const wchar_t* path, uint32_t* value) {
  settings::ISettingsModule* module = settings::detail::settings_module();
  return module ? module->GetDword(path, value) : ERROR_MOD_NOT_FOUND;
}

}  // namespace tyk
