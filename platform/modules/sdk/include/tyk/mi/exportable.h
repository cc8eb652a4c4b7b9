// Bases of every object handed across a module boundary. Each module (the program and
// every library) keeps its own live counts, as each has its own copy of the SDK's code:
// the low half counts live modules, the high half live interface objects, both changed
// together by one atomic step.
#pragma once
#include <cstdint>

namespace tyk::mi {

namespace detail {

// Adds the deltas in one compare-exchange; returns the module count before the change.
int32_t update_object_counts(int32_t module_delta, int32_t object_delta);
// The counts of this module, for diagnostics.
int32_t live_modules();
int32_t live_objects();

}  // namespace detail

// Counts one live interface object for its whole life.
class InterfaceObjectReference {
 protected:
  InterfaceObjectReference() { add_reference(); }
  InterfaceObjectReference(const InterfaceObjectReference&) { add_reference(); }
  InterfaceObjectReference& operator=(const InterfaceObjectReference&) { return *this; }
  ~InterfaceObjectReference() { release_reference(); }

  static void add_reference() { detail::update_object_counts(0, 1); }
  static void release_reference() { detail::update_object_counts(0, -1); }
};

// The base of every object handed across a module boundary.
class IExportable : public virtual InterfaceObjectReference {
 public:
  virtual ~IExportable() = default;
  // The exportable protocol this object speaks: 1.
  virtual int exportable_version() const { return 1; }
};

// The base of every module object. When the last module of a module ends while other
// interface objects still live, its destructor gives them about 10 ms to go.
class IModule : public virtual IExportable {
 public:
  IModule();
  ~IModule() override;
  // The address of a static object of the implementing class, inside the module that
  // implements it.
  virtual const void* module_tag() const = 0;
};

}  // namespace tyk::mi
