/*
 * Shares two store-path strings and one critical section across every module loaded in the process
 * through process storage. Load copies the stored texts into StorePathIni and StorePathDef, and
 * Save writes both back as copies on the process heap, freeing the texts they replace. Each
 * SettingsConfig points at the one shared lock.
 */
#include "standalone/settings_config.h"

#include <cstring>

#include "tyk/settings/settings_module.h"
#include "utils/critical_section_lock.h"
#include "utils/process_storage.h"

namespace tyk::settings {

namespace {

// Looked up once per module; a lock another module published first wins.
CRITICAL_SECTION* shared_lock() {
  // Checked once without the root lock and again with it: when two modules race, the one that
  // publishes first wins and the other frees its own section.
  static CRITICAL_SECTION* const lock = [] {
    if (auto* existing = tyk::storage::get<CRITICAL_SECTION*>(store_lock_name)) return existing;
    HANDLE heap = GetProcessHeap();
    auto* created = static_cast<CRITICAL_SECTION*>(tyk::storage::heap_alloc(heap, sizeof(CRITICAL_SECTION)));
    InitializeCriticalSection(created);
    tyk::critical_section_lock hold(&tyk::storage::get_process_storage_root()->lock);
    if (auto* existing = tyk::storage::get<CRITICAL_SECTION*>(store_lock_name)) {
      DeleteCriticalSection(created);
      tyk::storage::heap_free(heap, created);
      return existing;
    }
    tyk::storage::set<CRITICAL_SECTION*>(store_lock_name, created);
    return created;
  }();
  return lock;
}

void load_text(const char* name, std::wstring& field) {
  // A field is left unchanged when nothing is stored under the name.
  if (const wchar_t* text = tyk::storage::get<wchar_t*>(name)) field = text;
}

void save_text(const char* name, const std::wstring& field) {
  // Texts live on the process heap, which every module in the process shares, so one module can
  // free a copy that another stored.
  HANDLE heap = GetProcessHeap();
  // Counts the terminator: with two-byte characters, "abc" takes (3 + 1) × 2 = 8 bytes.
  size_t bytes = (field.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(tyk::storage::heap_alloc(heap, bytes));
  std::memcpy(copy, field.c_str(), bytes);
  wchar_t* replaced;
  try {
    replaced = tyk::storage::exchange<wchar_t*>(name, copy);
  } catch (...) {
    tyk::storage::heap_free(heap, copy);
    throw;
  }
  if (replaced) tyk::storage::heap_free(heap, replaced);
}

}  // namespace

SettingsConfig::SettingsConfig() : lock_(shared_lock()) {}

void SettingsConfig::Load() {
  load_text(store_path_ini_name, StorePathIni);
  load_text(store_path_def_name, StorePathDef);
}

void SettingsConfig::Save() {
  save_text(store_path_ini_name, StorePathIni);
  save_text(store_path_def_name, StorePathDef);
}

}  // namespace tyk::settings
