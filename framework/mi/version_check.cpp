/*
 * Compares an object's reported version-check and base versions with fixed expectations: 1 for the
 * version check, then 2 for exported objects or 3 for modules. The first mismatch throws
 * tyk::WrongIfcVersion, built from readable type names. check_base_versions holds the shared
 * logic; the two check_interface_version overloads only choose the interface types named in the
 * error and the expected base version.
 */
#include "mi/version_check.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tyk::mi {

namespace detail {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence std::free. On a nonzero status or a null result,
  // the mangled name is used as it stands.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                  std::free);
  return std::string("class ") + (status == 0 && readable ? readable.get() : type.name());
}

void throw_wrong_version(const std::type_info& interface_type, int expected, int actual,
                         const std::type_info& implementation_type, const void* implementation_tag) {
  throw tyk::WrongIfcVersion(type_name(interface_type).c_str(), expected, actual,
                             type_name(implementation_type).c_str(), implementation_tag);
}

}  // namespace detail

namespace {

template <class Checked, class Base, class Object>
void check_base_versions(const Object& object, int base_version) {
  if (object.version_check_version() != 1)
    detail::throw_wrong_version(typeid(Checked), 1, object.version_check_version(), typeid(object),
                                object.implementation_tag());
  if (object.base_version() != base_version)
    detail::throw_wrong_version(typeid(Base), base_version, object.base_version(), typeid(object),
                                object.implementation_tag());
}

}  // namespace

void check_interface_version(const tyk::InterfaceBase& object) {
  check_base_versions<tyk::IVersionCheck<IExportable>, tyk::InterfaceBase>(object, 2);
}

}  // namespace tyk::mi

namespace tyk {

void check_interface_version(const tyk::ModuleInterfaceBase& module) {
  tyk::mi::check_base_versions<tyk::IVersionCheck<tyk::mi::IModule>, tyk::ModuleInterfaceBase>(module, 3);
}

}  // namespace tyk
