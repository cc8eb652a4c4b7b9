// The version protocol of objects handed out by modules: after the base operations every
// object reports the protocol's own version (1), an implementation tag (an address inside
// the module that implements it), the version of its base (2 for exported objects, 3 for
// modules) and the interface's own version. Accessors check them once per process.
#pragma once
#include "tyk/mi/exportable.h"

namespace tyk {

template <class Base>
class IVersionCheck : public Base {
 public:
  virtual int version_check_version() const { return 1; }
  virtual const void* implementation_tag() const = 0;
  virtual int base_version() const = 0;
  virtual int interface_version() const = 0;
};

// Exported interfaces.
class InterfaceBase : public IVersionCheck<mi::IExportable> {
 public:
  int base_version() const override { return 2; }
};

// Module interfaces.
class ModuleInterfaceBase : public IVersionCheck<mi::IModule> {
 public:
  int base_version() const override { return 3; }
};

namespace sdk {

// The tag of an implementing class: a static object of that class's module.
template <class Impl>
struct tag_of {
  static inline const char value = 0;
};

// Implements the version protocol of `Interface` (which names its own `version`) for
// the class `Impl` of the calling module.
template <class Impl, class Interface>
class implements : public Interface {
 public:
  const void* implementation_tag() const override { return &tag_of<Impl>::value; }
  int interface_version() const override { return Interface::version; }
};

// The same for a module interface; the module tag is the implementation tag.
template <class Impl, class Interface>
class implements_module : public implements<Impl, Interface> {
 public:
  const void* module_tag() const override { return &tag_of<Impl>::value; }
};

}  // namespace sdk

}  // namespace tyk
