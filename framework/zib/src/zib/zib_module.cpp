#include "zib_module.h"

#include "lifetime/at_exit.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"

namespace tyk::zib {

namespace {

std::shared_ptr<proxy_if> make_proxy() {
  try {
    return std::make_shared<proxy>();
  } catch (...) {
    // No usable proxy: connections go direct.
    return nullptr;
  }
}

}  // namespace

zib_module::zib_module()
    : engine_(std::make_shared<engine>(std::make_shared<config>(), make_proxy(), std::make_shared<storage>())) {}

zib_module::~zib_module() {
  {
    std::lock_guard hold(engine_->state().lock());
    engine_->state().table().set_shutting_down();
  }
  engine_.reset();
}

namespace detail {

namespace {

tyk::mi::in_process_module<tyk::zib::zib_module> g_module;

using zib_interface = tyk::mi::ModuleInterface<zib_module_intf, &AcquireZibModule, &GetModuleLifetimeObject,
                                               tyk::mi::EmptyLibraryDescriptor>;

}  // namespace

std::shared_ptr<zib_module_intf> AcquireZibModule() {
  return g_module.acquire<zib_module_intf>(tyk::lifetime::order::push_notification_module);
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() { return tyk::mi::GetModuleLifetimeObject(); }

zib_module_intf* zib_module() {
  return tyk::mi::live_module<zib_interface>("The push-notification module is not available.");
}

}  // namespace detail

}  // namespace tyk::zib
