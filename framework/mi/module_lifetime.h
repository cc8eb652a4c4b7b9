// The lifetime objects of modules compiled into the program: acquisition through the
// factory, the set of registered modules and an ordered list of destruction callbacks
// that run when the lifetime object ends. All in-process modules share one process-wide
// object, tyk::mi::GetModuleLifetimeObject().
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>

#include "tyk/mi/module_lifetime.h"

namespace tyk::mi {

// Destruction callbacks, run from the highest order down, newest first among equal
// orders, each outside the lock (a callback may register or unregister others).
class ModuleDestructions : public std::enable_shared_from_this<ModuleDestructions> {
 public:
  ModuleDestructions();
  ~ModuleDestructions();
  ModuleDestructions(const ModuleDestructions&) = delete;
  ModuleDestructions& operator=(const ModuleDestructions&) = delete;

  module_registration add(std::function<void()> callback, uint32_t owner_key, int32_t order);
  // Runs every pending callback. What a callback throws leaves run_all with the ones
  // behind it still pending.
  void run_all();
  // A pending entry is removed without running, unless the list is running: then the
  // callbacks up to and including this one run first. A finished entry is removed.
  // Throws tyk::exceptions::error "Callback not found" for an unknown id.
  void unregister(module_registration& registration);
  void set_running();

 private:
  struct entry {
    std::function<void()> callback;
    uint32_t owner_key;
    uint32_t id;
    int32_t order;
  };
  // Moves the first pending entry to the finished ones and hands out its callback; false
  // when none is pending or (with an id) that entry is no longer pending.
  bool take_next(std::function<void()>& callback, uint32_t until_id);

  CRITICAL_SECTION lock_;
  std::atomic<uint32_t> next_id_{0};
  std::list<entry> pending_;   // highest order first, newest first among equals
  std::list<entry> finished_;  // run, kept until their registration is released
  bool running_ = false;
};

class ModuleLifetime : public IModuleLifetime {
 public:
  ModuleLifetime();
  ~ModuleLifetime() override;
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;

  // After run_destructions dropped the list a registration is refused:
  // tyk::exceptions::fatal.
  void register_destruction(module_registration& registration, std::function<void()> callback, uint32_t owner_key,
                            int32_t order) override;
  void unregister_destruction(module_registration& registration) override;
  // A key registered before: tyk::exceptions::fatal "Module is being registered for the
  // second time".
  void register_module(uint32_t module_key) override;
  bool is_registered(uint32_t module_key) override;
  void acquire(std::shared_ptr<IModule>& module, std::function<std::shared_ptr<IModule>()> factory) override;
  bool is_in_use(IModule* module) override;
  void run_destructions() override;
  void begin_shutdown() override;

 private:
  std::shared_ptr<ModuleDestructions> destructions();

  std::shared_ptr<ModuleDestructions> destructions_;
  std::set<uint32_t> modules_;
  CRITICAL_SECTION lock_;
};

// The process-wide lifetime object of the in-process modules.
class ModuleLifetimeLib : public ModuleLifetime {
 public:
  // Takes a callback and keeps nothing of it.
  virtual void add_unload_callback(std::function<void()> callback);
};

// The process-wide ModuleLifetimeLib, created on first use; after its teardown at the
// runtime's exit: tyk::exceptions::fatal (0xC0000005) "Singleton already destroyed".
std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject();

}  // namespace tyk::mi
