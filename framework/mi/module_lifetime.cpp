/*
 * Keeps module lifetime objects: a set of registered module keys and a list of destruction
 * callbacks, shared with registrations through shared and weak pointers. A callback is inserted at
 * its order position under the list's lock and run outside it. Running moves an entry from pending
 * to finished, where it stays until its registration is released. After begin_shutdown, unregister
 * stops dropping a pending callback and instead runs every callback up to and including it. The
 * process-wide ModuleLifetimeLib is a process singleton whose teardown is registered with atexit.
 */
#include "mi/module_lifetime.h"

#include <algorithm>
#include <cstdlib>

#include "exceptions/exceptions.h"
#include "lifetime/process_singleton.h"
#include "utils/critical_section_lock.h"

namespace tyk::mi {

void module_registration::release() {
  // A registration whose id is zero or whose list is gone is only cleared. After the first release
  // the id is 0, so a second release only clears again.
  if (id != 0) {
    if (auto list = destructions.lock()) list->unregister(*this);
  }
  id = 0;
  destructions.reset();
}

ModuleDestructions::ModuleDestructions() { InitializeCriticalSection(&lock_); }

ModuleDestructions::~ModuleDestructions() { DeleteCriticalSection(&lock_); }

module_registration ModuleDestructions::add(std::function<void()> callback, uint32_t owner_key, int32_t order) {
  // fetch_add returns the old value, so ids start at 1 and 0 can mark an empty registration.
  uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    tyk::critical_section_lock lock(&lock_);
    auto before = pending_.begin();
    while (before != pending_.end() && before->order > order) ++before;
    pending_.insert(before, entry{std::move(callback), owner_key, id, order});
  }
  // The registration holds only a weak reference and does not keep the list alive.
  return module_registration{id, weak_from_this()};
}

bool ModuleDestructions::take_next(std::function<void()>& callback, uint32_t until_id) {
  tyk::critical_section_lock lock(&lock_);
  if (pending_.empty()) return false;
  // With an id, stop once that entry has left pending; this is how unregister runs callbacks up to
  // and including its own.
  if (until_id != 0 &&
      std::none_of(pending_.begin(), pending_.end(), [until_id](const entry& e) { return e.id == until_id; }))
    return false;
  callback = std::move(pending_.front().callback);
  pending_.front().callback = nullptr;
  // The entry moves to finished without its callback, so unregister can still find its id while
  // the callback runs outside the lock.
  finished_.splice(finished_.end(), pending_, pending_.begin());
  return true;
}

void ModuleDestructions::run_all() {
  std::function<void()> callback;
  while (take_next(callback, 0)) {
    // The callback is taken out under the lock and run without it, so it may add or unregister
    // entries. An empty callback is skipped.
    std::function<void()> running = std::move(callback);
    callback = nullptr;
    if (running) running();
  }
}

void ModuleDestructions::set_running() {
  tyk::critical_section_lock lock(&lock_);
  running_ = true;
}

void ModuleDestructions::unregister(module_registration& registration) {
  if (registration.id == 0) return;
  auto clear = [&registration] {
    registration.id = 0;
    registration.destructions.reset();
  };
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    tyk::critical_section_lock lock(&lock_);
    auto has_id = [&registration](const entry& e) { return e.id == registration.id; };
    auto pending = std::find_if(pending_.begin(), pending_.end(), has_id);
    // An entry already run is only dropped from finished; an id in neither list throws.
    if (pending == pending_.end()) {
      auto done = std::find_if(finished_.begin(), finished_.end(), has_id);
      if (done == finished_.end()) throw tyk::exceptions::error("Callback not found");
      finished_.erase(done);
      clear();
      return;
    }
    if (!running_) {
      // Before set_running, a pending entry is removed and its callback never runs.
      dropped = std::move(pending->callback);
      pending_.erase(pending);
      clear();
      return;
    }
  }
  // Shutting down: the callbacks ahead of this one run, then this one; its entry stays
  // finished and the registration keeps its id.
  std::function<void()> callback;
  // When another thread has already moved this entry to finished, take_next answers false and the
  // loop ends at once.
  while (take_next(callback, registration.id)) {
    std::function<void()> running = std::move(callback);
    callback = nullptr;
    if (running) running();
  }
}

// Each lifetime object owns its own list; registrations reach it only through weak references.
ModuleLifetime::ModuleLifetime() : destructions_(std::make_shared<ModuleDestructions>()) {
  InitializeCriticalSection(&lock_);
}

ModuleLifetime::~ModuleLifetime() {
  // The callbacks run while the lock still exists, because run_destructions takes it.
  run_destructions();
  DeleteCriticalSection(&lock_);
}

std::shared_ptr<ModuleDestructions> ModuleLifetime::destructions() {
  tyk::critical_section_lock lock(&lock_);
  return destructions_;
}

void ModuleLifetime::register_destruction(module_registration& registration, std::function<void()> callback,
                                          uint32_t owner_key, int32_t order) {
  auto list = destructions();
  // destructions_ is null only after run_destructions has run every callback.
  if (!list) throw tyk::exceptions::fatal("Module destructions have already run");
  registration = list->add(std::move(callback), owner_key, order);
}

void ModuleLifetime::unregister_destruction(module_registration& registration) {
  if (auto list = destructions()) list->unregister(registration);
}

void ModuleLifetime::register_module(uint32_t module_key) {
  tyk::critical_section_lock lock(&lock_);
  if (!modules_.insert(module_key).second)
    throw tyk::exceptions::fatal("Module is being registered for the second time");
}

bool ModuleLifetime::is_registered(uint32_t module_key) {
  tyk::critical_section_lock lock(&lock_);
  return modules_.count(module_key) != 0;
}

void ModuleLifetime::acquire(std::shared_ptr<IModule>& module, std::function<std::shared_ptr<IModule>()> factory) {
  // Nothing is cached here: each call invokes the factory.
  module = factory();
}

// This lifetime never reports a module as in use, so unload_library goes ahead with it.
bool ModuleLifetime::is_in_use(IModule*) { return false; }

void ModuleLifetime::run_destructions() {
  std::shared_ptr<ModuleDestructions> list;
  {
    tyk::critical_section_lock lock(&lock_);
    list = destructions_;
  }
  // The list is copied under the lock and run outside it. It is dropped only after every callback
  // has run, so a throwing callback leaves the list with the rest still pending.
  if (!list) return;
  list->run_all();
  tyk::critical_section_lock lock(&lock_);
  destructions_.reset();
}

void ModuleLifetime::begin_shutdown() {
  // From here on, unregister runs callbacks instead of dropping them.
  if (auto list = destructions()) list->set_running();
}

void ModuleLifetimeLib::add_unload_callback(std::function<void()>) {}

namespace {

tyk::process_singleton<ModuleLifetimeLib> g_lifetime;

// The singleton ends with the runtime's exit.
[[maybe_unused]] const int g_teardown_registered = std::atexit([] { g_lifetime.teardown(); });

}  // namespace

// Every call shares the one singleton object.
std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject() { return g_lifetime.get(); }

}  // namespace tyk::mi
