/*
 * Loads a library on first use, binds its functions, and can undo both. Each import's constructor
 * pushes itself onto its library's list, and a library's first import pushes the library onto the
 * program-wide list that load_all_imports and unload search by name. Calls reach library::load
 * through import::bind; the library's lock serialises loading and unloading.
 */
#include "mi/delay_load.h"

#include <cctype>

#include "exceptions/exceptions.h"

namespace tyk::mi::delay_load {

namespace {

// Every library the program imports from, listed by its first import.
std::atomic<library*> g_libraries{nullptr};

// Holds the lock exclusively for its scope, so a throw in load still releases it.
class exclusive {
 public:
  explicit exclusive(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~exclusive() { ReleaseSRWLockExclusive(&lock_); }
  exclusive(const exclusive&) = delete;
  exclusive& operator=(const exclusive&) = delete;

 private:
  SRWLOCK& lock_;
};

// Compares bytes without case; equal only when both strings end together, so "tyk" never matches
// "tykjournal.dll".
bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

library* find(const char* dll_name) {
  if (!dll_name) return nullptr;
  for (library* l = g_libraries.load(std::memory_order_acquire); l; l = l->next())
    if (same_name(l->name(), dll_name)) return l;
  return nullptr;
}

}  // namespace

HMODULE library::load() {
  if (HMODULE module = loaded()) return module;
  exclusive hold(lock_);
  // Checked again under the lock: a thread that waited finds the module another one loaded, so the
  // library is loaded once.
  if (HMODULE module = loaded()) return module;
  info record{name_, nullptr, nullptr};
  HMODULE module = notify_hook ? reinterpret_cast<HMODULE>(notify_hook(pre_load_library, &record)) : nullptr;
  if (!module) module = LoadLibraryA(name_);
  if (!module) throw tyk::exceptions::delay_load_failed(GetLastError(), name_);
  module_.store(module, std::memory_order_release);
  return module;
}

import::import(library& owner, const char* symbol) : owner_(owner), symbol_(symbol) {
  import* first = owner.imports_.load(std::memory_order_relaxed);
  do {
    next_ = first;
  } while (!owner.imports_.compare_exchange_weak(first, this, std::memory_order_release, std::memory_order_relaxed));
  // exchange returns true for every import after the first, so a library joins the list once.
  if (!owner.listed_.exchange(true)) {
    library* head = g_libraries.load(std::memory_order_relaxed);
    do {
      owner.next_.store(head, std::memory_order_relaxed);
    } while (!g_libraries.compare_exchange_weak(head, &owner, std::memory_order_release, std::memory_order_relaxed));
  }
}

void* import::bind() {
  HMODULE module = owner_.load();
  info record{owner_.name(), symbol_, module};
  void* address = notify_hook ? reinterpret_cast<void*>(notify_hook(pre_get_proc_address, &record)) : nullptr;
  if (!address) address = reinterpret_cast<void*>(GetProcAddress(module, symbol_));
  if (!address) throw tyk::mi::load_dll_imports_failed();
  address_.store(address, std::memory_order_release);
  return address;
}

HRESULT load_all_imports(const char* dll_name) {
  library* owner = find(dll_name);
  if (!owner) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  for (import* i = owner->imports_.load(std::memory_order_acquire); i; i = i->next_) i->address();
  return S_OK;
}

BOOL unload(const char* dll_name) {
  library* owner = find(dll_name);
  if (!owner) return FALSE;
  HMODULE module;
  {
    exclusive hold(owner->lock_);
    // Taking the module out under the lock lets only one caller free it; cleared addresses make
    // the next call load anew.
    module = owner->module_.exchange(nullptr, std::memory_order_acq_rel);
    if (!module) return FALSE;
    for (import* i = owner->imports_.load(std::memory_order_acquire); i; i = i->next_)
      i->address_.store(nullptr, std::memory_order_release);
  }
  return FreeLibrary(module);
}

}  // namespace tyk::mi::delay_load
