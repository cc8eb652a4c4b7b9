// The settings module tykconfstore.dll as the program reaches it: one process-wide
// module holder (released at exit with order 200999), loading the library on first use.
#pragma once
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
