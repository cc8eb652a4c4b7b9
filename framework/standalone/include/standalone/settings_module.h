// The settings module tykconfstore.dll as the program reaches it: one process-wide
// module holder (released at exit with order 200999), loading the library on first use.
#pragma once
#include <cstdint>
#include <memory>

#include "mi/module_interface.h"
#include "tyk/settings/settings_module.h"

namespace tyk::settings::detail {

struct PropertyLibraryDescriptor {
  static constexpr const char* name = "tykconfstore.dll";
};

// The module's factory and lifetime object, reached in tykconfstore.dll.
std::shared_ptr<ISettingsModule> AcquireSettingsModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

using settings_module_interface = tyk::mi::ModuleInterface<ISettingsModule, &AcquireSettingsModule,
                                                           &GetModuleLifetimeObject, PropertyLibraryDescriptor>;

// The module, loaded on the first call (not owning; null only after the holder's end).
// When loading failed, the error recorded then is thrown again.
ISettingsModule* settings_module();

}  // namespace tyk::settings::detail

namespace tyk {

// The settings module as a kind of module that must already be loadable when used.
struct SettingsModule;

template <class Module>
struct RequireAlreadyLoaded;

template <>
struct RequireAlreadyLoaded<SettingsModule> {
  // Reads a 32-bit property: the module's status (0 read; the value is untouched
  // otherwise), ERROR_MOD_NOT_FOUND once the module is gone. A failure to load the module
  // reaches the caller.
  static int32_t get(const wchar_t* path, uint32_t* value);
};

}  // namespace tyk
