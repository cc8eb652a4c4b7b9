// Module interfaces: typed handles through which a module of the maker's is acquired on
// first use, handed out and never owned. All state of an instance lives in its library
// holder, a process-wide lifetime object (order 200999) created by the first use:
//
//   using event_routing_module = tyk::mi::ModuleInterface<tyk::event_routing::IModule,
//       &tyk::event_routing::detail::CreateModule,             // factory
//       &tyk::event_routing::detail::GetModuleLifetimeObject,  // the module's lifetime
//       tyk::event_routing::detail::LibraryDescriptor>;        // its library, or EmptyLibraryDescriptor
//   std::shared_ptr<IModule> module = event_routing_module().get_module().lock();
//
// For a library module the factory and lifetime function are program functions that
// call the library's exports through delayed imports (mi/delay_load.h); the first call
// loads the library through tyk::mi::delay_load_hook. A descriptor names the library:
//
//   struct LibraryDescriptor { static constexpr const char* name = "tykrouter.dll"; };
//
// After the first use an access reads the published holder and copies a weak reference,
// without a lock.
#pragma once
#include <exception>
#include <memory>

#include "lifetime/lifetime_object.h"
#include "mi/delay_load.h"
#include "mi/version_check.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::mi {

struct EmptyLibraryDescriptor {
  static constexpr const char* name = nullptr;
};

class IModuleInterface {
 public:
  virtual ~IModuleInterface() = default;
  virtual bool is_loaded() = 0;
  virtual bool is_available() = 0;
  virtual bool unload() = 0;
};

namespace detail {

// What an instance knows of its library.
struct library_state {
  const char* library_name = nullptr;  // null: no library
  bool imports_bound = false;
  std::exception_ptr load_error;       // binding the imports threw
};

template <class I>
struct library_holder : library_state {
  std::weak_ptr<I> module;  // never owning
};

// Binds all imports of the holder's library (when it names one) and sets imports_bound
// from the result; a structured failure becomes tyk::mi::load_dll_imports_failed.
void load_dll_imports(library_state& holder);
// Steps 1 to 3 of a holder's creation: false when the load error is kept and the holder
// is complete without a module.
bool prepare_holder(library_state& holder, const char* library_name);
// The part of unload() after the holder: refuses a module in use, then lets go of the
// lifetime object and the module before it unloads the library.
bool unload_library(library_state& holder, std::shared_ptr<IModuleLifetime> lifetime,
                    std::shared_ptr<IModule> module);
[[noreturn]] void throw_empty_module(const char* text);

}  // namespace detail

// The notification hook of the program's delayed imports: loads the maker's libraries
// from the program's folder (else the system folder) through the maker's loader and
// lists those of the maker's framework for unloading at process end (order 100000).
FARPROC delay_load_hook(unsigned notification, delay_load::info* record);

template <class I, std::shared_ptr<I> (*Factory)(), std::shared_ptr<IModuleLifetime> (*GetLifetime)(),
          class LibraryDescriptor>
class ModuleInterface final : public IModuleInterface {
 public:
  using interface_type = I;

  // A weak reference to the module (empty or expired when there is none). Rethrows the
  // stored load error while there is no module, and what the holder's creation threw.
  std::weak_ptr<I> get_module() {
    holder_type* holder = get_holder();
    if (holder->load_error && holder->module.expired()) std::rethrow_exception(holder->load_error);
    return holder->module;
  }

  // A module can be locked; a library that cannot be loaded answers false.
  bool is_loaded() override {
    try {
      return !get_module().expired();
    } catch (const tyk::exceptions::delay_load_failed&) {
      return false;
    }
  }

  // Never rethrows: false for any failure, a failed creation or a destroyed holder.
  bool is_available() override {
    try {
      return !get_holder()->module.expired();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Unloads the library when the module's lifetime says it is not in use: false when
  // the instance names no library or its imports are not bound. A module in use:
  // tyk::exceptions::fatal "Attempt to unload a module which is still used by another".
  bool unload() override {
    holder_type* holder = get_holder();
    if (!holder->imports_bound) return false;
    return detail::unload_library(*holder, GetLifetime(), holder->module.lock());
  }

  // For an accessor: the module, locked; tyk::exceptions::error with `missing` when there
  // is none; its versions checked against `expected_version` on the first success.
  std::shared_ptr<I> require(const char* missing, int expected_version) {
    std::shared_ptr<I> module = get_module().lock();
    if (!module) detail::throw_empty_module(missing);
    check_once(versions_checked_, [&] { check_versions(*module, expected_version); });
    return module;
  }

 private:
  using holder_type = detail::library_holder<I>;

  static holder_type* get_holder() {
    return holder_.get(create_holder, [](holder_type* holder) { delete holder; }, tyk::lifetime::order::default_order);
  }

  static holder_type* create_holder() {
    auto holder = std::make_unique<holder_type>();
    if (detail::prepare_holder(*holder, LibraryDescriptor::name)) {
      std::shared_ptr<IModuleLifetime> lifetime = GetLifetime();
      std::shared_ptr<IModule> module;
      lifetime->acquire(module, [] { return std::shared_ptr<IModule>(Factory()); });
      holder->module = std::dynamic_pointer_cast<I>(module);
    }
    return holder.release();
  }

  static inline tyk::lifetime::lifetime_object<holder_type> holder_;
  static inline std::atomic<bool> versions_checked_{false};
};

// The module of an instance, locked; empty when there is none or the instance's holder
// was torn down at exit.
template <class Instance>
auto alive_module() -> std::shared_ptr<typename Instance::interface_type> {
  try {
    return Instance().get_module().lock();
  } catch (const tyk::lifetime::object_already_destroyed&) {
    return {};
  }
}

// The module of an accessor as a plain pointer: the lifetime object keeps it until the
// exit sweep, so the pointer stays good; `missing` is thrown once it is gone.
template <class Instance>
auto live_module(const char* missing) -> typename Instance::interface_type* {
  auto module = alive_module<Instance>();
  if (!module) throw tyk::exceptions::error(missing);
  return module.get();
}

// The module of an accessor: `Instance().require(missing, version)`, with `missing` also
// when the instance's holder was torn down at exit.
template <class Instance>
auto require_module(const char* missing, int version) {
  try {
    return Instance().require(missing, version);
  } catch (const tyk::lifetime::object_already_destroyed&) {
    throw tyk::exceptions::error(missing);
  }
}

}  // namespace tyk::mi
