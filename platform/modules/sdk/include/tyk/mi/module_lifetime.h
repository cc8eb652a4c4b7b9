// The module-lifetime interface: every module belongs to one. The module interfaces of
// the program acquire a module through it and ask it, before a library is unloaded,
// whether the module is still in use. The program's process-wide lifetime object and its
// destruction list live in the program (framework/mi); each library brings its own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "tyk/mi/exportable.h"

namespace tyk::mi {

class ModuleDestructions;

// What a registrant of a destruction callback keeps.
struct module_registration {
  uint32_t id = 0;  // 0: none
  std::weak_ptr<ModuleDestructions> destructions;

  // Unregisters the entry while its list lives, then empties the registration. Defined
  // by the program (framework/mi), the only user of destruction callbacks.
  void release();
};

class IModuleLifetime {
 public:
  virtual ~IModuleLifetime() = default;
  virtual void register_destruction(module_registration& registration, std::function<void()> callback,
                                    uint32_t owner_key, int32_t order) = 0;
  virtual void unregister_destruction(module_registration& registration) = 0;
  // A module key is the address of the module's IModule part.
  virtual void register_module(uint32_t module_key) = 0;
  virtual bool is_registered(uint32_t module_key) = 0;
  // Calls the factory and hands back what it returns, an empty pointer included.
  virtual void acquire(std::shared_ptr<IModule>& module, std::function<std::shared_ptr<IModule>()> factory) = 0;
  virtual bool is_in_use(IModule* module) = 0;
  virtual void run_destructions() = 0;
  virtual void begin_shutdown() = 0;
};

// A module key: the low 32 bits of the address of the module's IModule part.
inline uint32_t module_key(const IModule* module) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
}

}  // namespace tyk::mi

namespace tyk::sdk {

// The lifetime object a library brings for its own modules: acquisition through the
// factory, a set of registered modules, no destruction callbacks (nobody registers any
// with a library). Not in use unless a derived class says so.
class library_lifetime : public tyk::mi::IModuleLifetime {
 public:
  library_lifetime();
  ~library_lifetime() override;
  library_lifetime(const library_lifetime&) = delete;
  library_lifetime& operator=(const library_lifetime&) = delete;

  // Leaves the registration empty.
  void register_destruction(tyk::mi::module_registration& registration, std::function<void()> callback,
                            uint32_t owner_key, int32_t order) override;
  void unregister_destruction(tyk::mi::module_registration& registration) override;
  // A second registration of one key throws std::logic_error.
  void register_module(uint32_t module_key) override;
  bool is_registered(uint32_t module_key) override;
  void acquire(std::shared_ptr<tyk::mi::IModule>& module,
               std::function<std::shared_ptr<tyk::mi::IModule>()> factory) override;
  bool is_in_use(tyk::mi::IModule* module) override;
  void run_destructions() override {}
  void begin_shutdown() override {}

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tyk::sdk
