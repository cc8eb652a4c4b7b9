// The module object of a module compiled into the program: created on first use with
// shared ownership and registered with the process-wide lifetime object; kept by a
// lifetime object of the module's order (201004 to 201018), so in-process modules end
// before the module holders (200999). Afterwards get() throws
// tyk::lifetime::object_already_destroyed. Static storage only:
//
//   tyk::mi::in_process_module<KelvaranSyncModule> s_module;
//   std::shared_ptr<IKelvaranSyncModule> AcquireKelvaranSyncModule() {
//     return s_module.acquire<IKelvaranSyncModule>(tyk::lifetime::order::remote_configuration_module);
//   }
#pragma once
#include <memory>

#include "lifetime/lifetime_object.h"
#include "mi/module_lifetime.h"

namespace tyk::mi {

template <class T>
class in_process_module {
 public:
  // A new owner of the module object.
  std::shared_ptr<T> get(uint32_t order) {
    return *object_.get(
        [] {
          auto module = std::make_unique<std::shared_ptr<T>>(std::make_shared<T>());
          GetModuleLifetimeObject()->register_module(module_key(module->get()));
          return module.release();
        },
        [](std::shared_ptr<T>* module) { delete module; }, order);
  }

  // The process's module through the lifetime object (which keeps the first one it was
  // given), as interface I: empty when the module is not one.
  template <class I>
  std::shared_ptr<I> acquire(uint32_t order) {
    std::shared_ptr<IModule> module;
    GetModuleLifetimeObject()->acquire(module, [this, order] { return std::shared_ptr<IModule>(get(order)); });
    return std::dynamic_pointer_cast<I>(module);
  }

 private:
  tyk::lifetime::lifetime_object<std::shared_ptr<T>> object_;
};

}  // namespace tyk::mi
