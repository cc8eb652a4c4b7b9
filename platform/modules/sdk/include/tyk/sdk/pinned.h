// Objects of a library that stays mapped until the process ends: its worker threads may
// still reach them at the very end, so they are made once and never destroyed.
#pragma once
#include <memory>

#include "tyk/mi/module_lifetime.h"

namespace tyk::sdk {

template <class T>
const std::shared_ptr<T>& keep(std::shared_ptr<T> object) {
  return *new std::shared_ptr<T>(std::move(object));
}

// The library's module of type Module, registered with its lifetime object when made.
template <class Module>
const std::shared_ptr<Module>& pinned_module(const std::shared_ptr<library_lifetime>& lifetime) {
  static const auto& object = keep([&] {
    auto created = std::make_shared<Module>();
    lifetime->register_module(tyk::mi::module_key(created.get()));
    return created;
  }());
  return object;
}

}  // namespace tyk::sdk
