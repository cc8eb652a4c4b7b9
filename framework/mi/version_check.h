// The interface-version checks of objects handed out by modules. Each throws
// tyk::WrongIfcVersion naming the checked interface, the versions and the implementing
// module and class.
#pragma once
#include <atomic>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "exceptions/wrong_ifc_version.h"
#include "tyk/version_check.h"

namespace tyk::mi {

namespace detail {
// A type's name as the type information spells it on Windows ("class tyk::InterfaceBase").
std::string type_name(const std::type_info& type);
[[noreturn]] void throw_wrong_version(const std::type_info& interface_type, int expected, int actual,
                                      const std::type_info& implementation_type, const void* implementation_tag);
}  // namespace detail

// An exported object: version-check version 1, base version 2.
void check_interface_version(const tyk::InterfaceBase& object);

// The interface's own version of an object or module, checked after the base checks.
template <class I>
void check_own_version(const I& object, int expected) {
  int actual = object.interface_version();
  if (actual != expected)
    detail::throw_wrong_version(typeid(I), expected, actual, typeid(object), object.implementation_tag());
}

}  // namespace tyk::mi

namespace tyk {

// A module: version-check version 1, base version 3.
void check_interface_version(const tyk::ModuleInterfaceBase& module);

namespace mi {

// The base checks of an exported object or a module, then its interface's own version.
template <class I>
void check_versions(const I& object, int expected = I::version) {
  if constexpr (std::is_base_of_v<tyk::ModuleInterfaceBase, I>)
    tyk::check_interface_version(object);
  else
    tyk::mi::check_interface_version(object);
  check_own_version(object, expected);
}

// Runs an accessor's checks once per process: `done` is set only after they passed (a
// race only repeats them).
template <class Check>
void check_once(std::atomic<bool>& done, Check check) {
  if (done.load(std::memory_order_acquire)) return;
  check();
  done.store(true, std::memory_order_release);
}

}  // namespace mi

}  // namespace tyk
