// Delayed imports of the maker's libraries: a library is loaded, and its functions bound,
// on the first call into it, and can be unloaded again (its imports then load it anew on
// their next call). A library is loaded through the program's notification hook (the
// module framework's tyk::mi::delay_load_hook); when the hook gives no handle, the
// system's search by plain name is used. Failures are exceptions: a library that cannot
// be loaded raises tyk::exceptions::delay_load_failed, a missing function
// tyk::mi::load_dll_imports_failed.
//
// A library and its imports are namespace-scope objects of the program:
//
//   constinit tyk::mi::delay_load::library g_journal("tykjournal.dll");
//   tyk::mi::delay_load::import g_acquire(g_journal, "tyk_log_detail_AcquireLogModule");
//   ... g_acquire.call<decltype(::tyk_log_detail_AcquireLogModule)>();
#pragma once
#include <windows.h>

#include <atomic>
#include <utility>

namespace tyk::mi::delay_load {

// Notifications of the hook (the system's numbering).
enum notification : unsigned {
  start_processing = 0,
  pre_load_library = 1,
  pre_get_proc_address = 2,
  fail_load_library = 3,
  fail_get_proc = 4,
  end_processing = 5,
};

// What the hook is told.
struct info {
  const char* dll_name;
  const char* proc_name;  // pre_get_proc_address only
  HMODULE module;         // pre_get_proc_address only
};

// Returns a module handle for pre_load_library (null: the default search), an address
// for pre_get_proc_address (null: GetProcAddress), null otherwise. May throw.
using hook_function = FARPROC (*)(unsigned notification, info* record);
extern hook_function notify_hook;

class import;

class library {
 public:
  constexpr explicit library(const char* file_name) : name_(file_name) {}
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  const char* name() const { return name_; }
  library* next() const { return next_.load(std::memory_order_acquire); }
  // The module, loading it when needed (once, also under a race).
  HMODULE load();
  HMODULE loaded() const { return module_.load(std::memory_order_acquire); }

 private:
  friend class import;
  friend HRESULT load_all_imports(const char* dll_name);
  friend BOOL unload(const char* dll_name);

  const char* name_;
  std::atomic<import*> imports_{nullptr};
  std::atomic<library*> next_{nullptr};  // in the list of the program's libraries
  std::atomic<bool> listed_{false};
  std::atomic<HMODULE> module_{nullptr};
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class import {
 public:
  // Joins the library's imports (static initialisation).
  import(library& owner, const char* symbol);
  import(const import&) = delete;
  import& operator=(const import&) = delete;

  // The function's address, binding it on first use.
  void* address() {
    if (void* bound = address_.load(std::memory_order_acquire)) return bound;
    return bind();
  }
  template <class F, class... A>
  decltype(auto) call(A&&... arguments) {
    return reinterpret_cast<F*>(address())(std::forward<A>(arguments)...);
  }

 private:
  friend HRESULT load_all_imports(const char* dll_name);
  friend BOOL unload(const char* dll_name);
  void* bind();

  library& owner_;
  const char* symbol_;
  std::atomic<void*> address_{nullptr};
  import* next_ = nullptr;
};

// Loads the library of that name (compared without case) when needed and binds all its
// imports: S_OK. HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the program imports nothing
// from a library of that name. Throws as a first call would.
HRESULT load_all_imports(const char* dll_name);
// Unbinds the library's imports and frees it; FALSE when it is not loaded.
BOOL unload(const char* dll_name);

}  // namespace tyk::mi::delay_load
