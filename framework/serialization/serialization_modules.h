// The service's way into the serialization modules of tykserdes.dll (loaded on first
// use). Each accessor checks the module's versions once per process and throws
// tyk::exceptions::error "... already unloaded." once the module is gone at exit.
#pragma once
#include <memory>

#include "tyk/mi/module_lifetime.h"
#include "tyk/serialization/modules.h"

namespace tyk::serialization::detail {

struct LibraryDescriptor {
  static constexpr const char* name = "tykserdes.dll";
};

namespace bin_ser {
std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace bin_ser

namespace json_conv {
std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace json_conv

// Version 2, else tyk::WrongIfcVersion.
std::shared_ptr<IBinSerializationModule> bin_serialization_module();
// Version 3, else tyk::WrongIfcVersion.
std::shared_ptr<IJsonConversionModule> json_conversion_module();

}  // namespace tyk::serialization::detail
