#include <windows.h>

#include <set>
#include <stdexcept>

#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk/section_hold.h"

namespace tyk::sdk {

struct library_lifetime::state {
  state() { InitializeCriticalSection(&lock); }
  ~state() { DeleteCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  std::set<uint32_t> modules;
};

library_lifetime::library_lifetime() : state_(std::make_unique<state>()) {}
library_lifetime::~library_lifetime() = default;

void library_lifetime::register_destruction(tyk::mi::module_registration& registration, std::function<void()>,
                                            uint32_t, int32_t) {
  registration.id = 0;
  registration.destructions.reset();
}

void library_lifetime::unregister_destruction(tyk::mi::module_registration& registration) {
  registration.id = 0;
  registration.destructions.reset();
}

void library_lifetime::register_module(uint32_t module_key) {
  section_hold lock(state_->lock);
  if (!state_->modules.insert(module_key).second)
    throw std::logic_error("Module is being registered for the second time");
}

bool library_lifetime::is_registered(uint32_t module_key) {
  section_hold lock(state_->lock);
  return state_->modules.count(module_key) != 0;
}

void library_lifetime::acquire(std::shared_ptr<tyk::mi::IModule>& module,
                               std::function<std::shared_ptr<tyk::mi::IModule>()> factory) {
  module = factory();
}

bool library_lifetime::is_in_use(tyk::mi::IModule*) { return false; }

}  // namespace tyk::sdk
