// The maker's loader: loads a library by path and keeps a counted hold on it until the
// holder frees it, so a library stays loaded while anyone who asked for it still needs it.
#include <windows.h>

#include <cwctype>
#include <map>
#include <string>

#include "tyk/dll_loader.h"

namespace {

struct held_library {
  std::wstring file_name;  // lower case, for lookups by name
  int holds = 0;
};

CRITICAL_SECTION* table_lock() {
  static CRITICAL_SECTION* cs = [] {
    auto* section = new CRITICAL_SECTION;  // never deleted: used until the process ends
    InitializeCriticalSection(section);
    return section;
  }();
  return cs;
}

std::map<HMODULE, held_library>& table() {
  static auto* held = new std::map<HMODULE, held_library>;
  return *held;
}

class table_hold {
 public:
  table_hold() { EnterCriticalSection(table_lock()); }
  ~table_hold() { LeaveCriticalSection(table_lock()); }
  table_hold(const table_hold&) = delete;
  table_hold& operator=(const table_hold&) = delete;
};

std::wstring lower_file_name(const wchar_t* path) {
  std::wstring name(path);
  auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name;
}

}  // namespace

HMODULE tyk_dll_loader_load_dll(const wchar_t* path, const wchar_t*) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return nullptr;
  table_hold lock;
  held_library& entry = table()[module];
  if (entry.holds == 0) {
    entry.file_name = lower_file_name(path);
  } else {
    // One reference of the system loader per library is enough for the hold.
    FreeLibrary(module);
  }
  ++entry.holds;
  return module;
}

bool tyk_dll_loader_free_dll(HMODULE module) {
  {
    table_hold lock;
    auto it = table().find(module);
    if (it == table().end()) return false;
    if (--it->second.holds > 0) return true;
    table().erase(it);
  }
  // Outside the lock: the library's own teardown may load or free others.
  FreeLibrary(module);
  return true;
}

int tyk_dll_loader_held_count(const wchar_t* file_name) {
  if (!file_name) return 0;
  std::wstring wanted = lower_file_name(file_name);
  table_hold lock;
  for (const auto& [module, entry] : table())
    if (entry.file_name == wanted) return entry.holds;
  return 0;
}
