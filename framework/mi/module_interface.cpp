/*
 * Loads the program's delay-imported libraries and tracks the ones to unload at process end. A
 * delayed import's pre-load notification reaches delay_load_hook, which looks in the program's
 * folder and then the system folder, tells the loader library of each path, and lists the
 * libraries that export the framework's unload function. The list is a lifetime object whose
 * deleter unloads them in load order. The detail functions carry the non-template steps of
 * ModuleInterface: binding a holder's imports, keeping a load error and unloading a library.
 * tyk::dll_loader forwards to the loader library's own delayed imports, which the hook loads
 * without calling back into the loader.
 */
#include "mi/module_interface.h"

#include <string>
#include <utility>
#include <vector>

#include "exceptions/exceptions.h"
#include "mi/dll_loader.h"
#include "utils/critical_section_lock.h"
#include "utils/files.h"
#include "utils/os_version.h"
#include "utils/string_conv.h"
#include "tyk/dll_loader.h"

namespace tyk::mi {

namespace delay_load {
// Installs delay_load_hook as the notification hook, so every delay-loaded library of the program
// passes through it.
hook_function notify_hook = &tyk::mi::delay_load_hook;
}  // namespace delay_load

namespace detail {

struct system_delay_load_dll {
  const char* name;
  bool load_directly;
};

// The system's WinRT libraries, loaded by the system itself where it has them (Windows
// 8 and later). Read on first use: the OS of the machine does not change meanwhile.
const std::vector<system_delay_load_dll>& system_delay_load_dlls() {
  // Built once by a function-local static. A failed OS query counts as older than Windows 8, so
  // both names then go on to the folder search like any other library.
  static const std::vector<system_delay_load_dll> table = [] {
    bool windows8 = false;
    try {
      windows8 = tyk::environment::os_version::is_windows8_or_greater();
    } catch (const std::exception&) {
    }
    return std::vector<system_delay_load_dll>{{"api-ms-win-core-winrt-l1-1-0.dll", windows8},
                                              {"api-ms-win-core-winrt-string-l1-1-0.dll", windows8}};
  }();
  return table;
}

}  // namespace detail

namespace {

constexpr const char kLoaderName[] = "tykloader.dll";

// The maker's framework libraries loaded so far, in load order; unloaded at process end.
class loaded_library_list {
 public:
  loaded_library_list() { InitializeCriticalSection(&lock_); }
  ~loaded_library_list() { DeleteCriticalSection(&lock_); }
  loaded_library_list(const loaded_library_list&) = delete;
  loaded_library_list& operator=(const loaded_library_list&) = delete;

  void add(const char* name, HMODULE module) {
    tyk::critical_section_lock lock(&lock_);
    entries_.emplace_back(name, module);
  }

  void unload_all() {
    std::vector<std::pair<std::string, HMODULE>> entries;
    {
      tyk::critical_section_lock lock(&lock_);
      // The entries are swapped out under the lock and unloaded outside it, so the lock is not
      // held while library code runs. Entries added after the swap are not unloaded by this call.
      entries.swap(entries_);
    }
    for (const auto& [name, module] : entries) {
      // The library's delayed imports are unloaded before the loader lets go of the module.
      delay_load::unload(name.c_str());
      tyk::dll_loader::free_dll(module);
    }
  }

 private:
  CRITICAL_SECTION lock_;
  std::vector<std::pair<std::string, HMODULE>> entries_;
};

tyk::lifetime::lifetime_object<loaded_library_list> g_loaded_libraries;

loaded_library_list* loaded_libraries() {
  // Created when the first framework library is listed. At process end, in the loaded_libraries
  // order, the deleter unloads every listed library and then frees the list.
  return g_loaded_libraries.get([] { return new loaded_library_list; },
                                [](loaded_library_list* list) {
                                  list->unload_all();
                                  delete list;
                                },
                                tyk::lifetime::order::loaded_libraries);
}

// True while the process unloads its libraries (the system function, looked up once).
bool shutdown_in_progress() {
  using shutdown_query = BOOLEAN(WINAPI*)();
  // Looked up once. Where ntdll lacks the export the query stays null and shutdown never reports
  // true.
  static const shutdown_query query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<shutdown_query>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")) : nullptr;
  }();
  return query && query();
}

}  // namespace

FARPROC delay_load_hook(unsigned notification, delay_load::info* record) {
  // Any other notification, and any notification during process shutdown, gets null, so this hook
  // loads nothing then.
  if (notification != delay_load::pre_load_library || !record || !record->dll_name) return nullptr;
  if (shutdown_in_progress()) return nullptr;
  const char* name = record->dll_name;

  // On Windows 8 and later a WinRT system library is loaded through the system's own search.
  // Otherwise the loop stops and the name goes on to the folder search below.
  for (const auto& entry : detail::system_delay_load_dlls()) {
    if (nocase::compare(name, entry.name) != 0) continue;
    if (entry.load_directly) return reinterpret_cast<FARPROC>(LoadLibraryA(name));
    break;
  }

  // The loader library is loaded without calling load_dll, because load_dll is itself a delayed
  // import of that library and would bring the same name back to this hook.
  bool is_loader = nocase::compare(name, kLoaderName) == 0;
  // Other libraries are announced to the loader first; its result is not used.
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies be searched from the
  // library's folder.
  auto load = [is_loader](const std::wstring& path) {
    if (!is_loader) tyk::dll_loader::load_dll(path.c_str(), nullptr);
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  };
  std::wstring file = to_wide<char>(name, -1, 65001);
  std::wstring program = tyk::files::get_module_path();
  // The folder is the program path up to its last backslash: C:\App\probe.exe and x.dll give
  // C:\App\x.dll. With no backslash the folder is empty.
  auto slash = program.find_last_of(L'\\');
  HMODULE module = load(tyk::files::path_combine(slash == std::wstring::npos ? L"" : program.substr(0, slash), file));
  // Only a file that is not found falls back to the system folder; any other failure is reported
  // at once.
  if (!module && GetLastError() == ERROR_MOD_NOT_FOUND) {
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // A zero length means the query failed, and a length of MAX_PATH or more means the buffer was
    // too small; both skip the retry.
    if (length && length < MAX_PATH) module = load(tyk::files::path_combine(std::wstring(system, length), file));
  }
  // The exception carries the Windows error code, such as 126 for a file found in neither folder.
  if (!module) throw tyk::exceptions::delay_load_failed(GetLastError(), name);
  // The loader's handle goes back as it is, never listed and never freed here.
  if (is_loader) return reinterpret_cast<FARPROC>(module);

  // A library without this export has the loader's hold released at once. The LoadLibraryExW
  // reference keeps it loaded until the process ends.
  if (!GetProcAddress(module, "on_zentu_dll_unload")) {
    // Not of the maker's framework: stays loaded until the process ends.
    tyk::dll_loader::free_dll(module);
    return reinterpret_cast<FARPROC>(module);
  }
  // Framework libraries are listed by name, in load order, for the unloading at process end.
  loaded_libraries()->add(name, module);
  return reinterpret_cast<FARPROC>(module);
}

namespace detail {

void load_dll_imports(library_state& holder) {
  if (!holder.library_name) return;
  // imports_bound is true only for an S_OK result; a throw leaves it unchanged.
  holder.imports_bound = delay_load::load_all_imports(holder.library_name) == S_OK;
}

bool prepare_holder(library_state& holder, const char* library_name) {
  holder.library_name = library_name;
  // A throw while binding is kept in load_error, and the holder ends without a module. get_module
  // rethrows that error for as long as no module is set.
  try {
    load_dll_imports(holder);
  } catch (const std::exception&) {
    holder.load_error = std::current_exception();
    return false;
  }
  load_dll_imports(holder);
  return true;
}

bool unload_library(library_state& holder, std::shared_ptr<IModuleLifetime> lifetime,
                    std::shared_ptr<IModule> module) {
  // Both references are dropped before the library is unloaded, so this function no longer holds
  // the module or the lifetime object when the library goes.
  if (lifetime->is_in_use(module.get()))
    throw tyk::exceptions::fatal("Attempt to unload a module which is still used by another");
  module.reset();
  lifetime.reset();
  // True for any answer of the delayed-import unload other than FALSE.
  return delay_load::unload(holder.library_name) != FALSE;
}

void throw_empty_module(const char* text) { throw tyk::exceptions::error(text); }

}  // namespace detail

}  // namespace tyk::mi

namespace tyk::dll_loader {

namespace {
// The loader's own delayed imports. The first call to load_dll or free_dll reaches delay_load_hook
// with this library's name, and the hook loads it directly.
constinit tyk::mi::delay_load::library g_loader("tykloader.dll");
tyk::mi::delay_load::import g_load_dll(g_loader, "tyk_dll_loader_load_dll");
tyk::mi::delay_load::import g_free_dll(g_loader, "tyk_dll_loader_free_dll");
}  // namespace

HMODULE load_dll(const wchar_t* path, const wchar_t* reserved) {
  return g_load_dll.call<decltype(::tyk_dll_loader_load_dll)>(path, reserved);
}

bool free_dll(HMODULE module) { return g_free_dll.call<decltype(::tyk_dll_loader_free_dll)>(module); }

}  // namespace tyk::dll_loader
