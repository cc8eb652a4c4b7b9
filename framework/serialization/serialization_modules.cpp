/*
 * Binds the two serialization modules to entry points of tykserdes.dll, looked up by name through
 * delay loading, and returns them through version-checked accessors. The bin_ser and json_conv
 * functions forward to the imported entry points. Each ModuleInterface alias pairs a create
 * function with its lifetime function and the library descriptor. require_module uses that alias
 * with the message and version each accessor passes.
 */
#include "serialization/serialization_modules.h"

#include "mi/delay_load.h"
#include "mi/module_interface.h"

namespace tyk::serialization::detail {

namespace {

// constinit gives the library object constant initialization, so it exists before the import
// objects below, which are dynamically initialized with a reference to it.
constinit tyk::mi::delay_load::library g_serdes("tykserdes.dll");
tyk::mi::delay_load::import g_create_bin(g_serdes, "tyk_serialization_detail_bin_ser_CreateBinSerializationModule");
tyk::mi::delay_load::import g_bin_lifetime(g_serdes, "tyk_serialization_detail_bin_ser_GetModuleLifetimeObject");
tyk::mi::delay_load::import g_create_json(g_serdes, "tyk_serialization_detail_json_conv_CreateJsonConversionModule");
tyk::mi::delay_load::import g_json_lifetime(g_serdes, "tyk_serialization_detail_json_conv_GetModuleLifetimeObject");

using bin_module_interface =
    tyk::mi::ModuleInterface<IBinSerializationModule, &bin_ser::CreateBinSerializationModule,
                             &bin_ser::GetModuleLifetimeObject, LibraryDescriptor>;
using json_module_interface =
    tyk::mi::ModuleInterface<IJsonConversionModule, &json_conv::CreateJsonConversionModule,
                             &json_conv::GetModuleLifetimeObject, LibraryDescriptor>;

}  // namespace

namespace bin_ser {
std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule() {
  // The call is typed by the exported function's own declaration, so the imported entry point is
  // invoked with its exact signature.
  return g_create_bin.call<decltype(::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_bin_lifetime.call<decltype(::tyk_serialization_detail_bin_ser_GetModuleLifetimeObject)>();
}
}  // namespace bin_ser

namespace json_conv {
std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule() {
  return g_create_json.call<decltype(::tyk_serialization_detail_json_conv_CreateJsonConversionModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_json_lifetime.call<decltype(::tyk_serialization_detail_json_conv_GetModuleLifetimeObject)>();
}
}  // namespace json_conv

std::shared_ptr<IBinSerializationModule> bin_serialization_module() {
  // The message is the one the header documents for calls made after the module has gone at exit.
  return tyk::mi::require_module<bin_module_interface>("Binary Serialization Module already unloaded.",
                                                       IBinSerializationModule::version);
}

std::shared_ptr<IJsonConversionModule> json_conversion_module() {
  return tyk::mi::require_module<json_module_interface>("JSON Conversion Module already unloaded.",
                                                        IJsonConversionModule::version);
}

}  // namespace tyk::serialization::detail
