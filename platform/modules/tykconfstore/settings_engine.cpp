/*
 * Routes property paths to the store that keeps them: registry paths go to the registry functions,
 * and user and default paths go to the file store in the folder that folders_ currently names.
 * Changes written through set or load_definitions are logged in the machine's change database by
 * announce_changes, which then pokes the change feed. file_store_of caches the resolved store per
 * user or default slot, keyed by folder and machine generation.
 */
#include "settings_engine.h"

#include <unistd.h>
#include <windows.h>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"
#include "registry_store.h"
#include "tyk/settings/property_path.h"

namespace tyk::confstore {

namespace {

using tyk::settings::store_default;
using tyk::settings::store_registry;
using tyk::settings::store_user;

bool is_absolute(const std::wstring& folder) {
  // Only drive-letter paths such as "C:\x" or "C:/x" count; UNC and relative folders do not.
  return folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
}

// True only when the text comes back unchanged after conversion to UTF-8 and back.
bool keeps_as_utf8(const std::wstring& text) { return kq::text::from_utf8(kq::text::to_utf8(text)) == text; }

// Numbers always pass; a list passes only when every item does.
bool keeps_as_utf8(const value& v) {
  if (auto text = std::get_if<std::wstring>(&v)) return keeps_as_utf8(*text);
  if (auto list = std::get_if<std::vector<std::wstring>>(&v)) {
    for (const auto& item : *list)
      if (!keeps_as_utf8(item)) return false;
  }
  return true;
}

// The store and property of a text, or the status that refuses it.
int32_t property_of(const wchar_t* text, settings_path& path) {
  if (!text || !parse_path(text, path) || !is_property_name(path.name)) return ERROR_INVALID_NAME;
  // A path that parses but names store 0 is refused as well.
  if (path.store == 0) return ERROR_INVALID_NAME;
  if (!keeps_store(path.store)) return ERROR_NOT_SUPPORTED;
  return 0;
}

std::string host_file(const std::wstring& windows_path) {
  std::wstring normal = kq::machine::normalize_windows_path(windows_path);
  return normal.empty() ? std::string() : kq::machine::host_path(normal);
}

// The host path of a configuration store's file in the folder; ERROR_NOT_READY without an
// absolute folder.
int32_t store_file(uint32_t store, const std::wstring& folder, std::string& host_path) {
  if (!is_absolute(folder)) return ERROR_NOT_READY;
  // The user store uses user_store_file; every other store that reaches here uses
  // default_store_file.
  host_path = host_file(folder + L"\\" + (store == store_user ? user_store_file : default_store_file));
  return host_path.empty() ? ERROR_NOT_READY : 0;
}

}  // namespace

bool keeps_store(uint32_t store) {
  return store == store_user || store == store_default || store == store_registry;
}

settings_engine::settings_engine(folders_source folders) : folders_(std::move(folders)) {}

int32_t settings_engine::file_store_of(uint32_t store, std::shared_ptr<file_store>& out) {
  store_folders folders = folders_();
  const std::wstring& folder = store == store_user ? folders.user : folders.defaults;
  // Slot 0 is the user store and slot 1 the default store.
  resolved& last = resolved_[store == store_user ? 0 : 1];
  uint64_t machine = kq::machine::generation();
  {
    // Resolving a host path looks at every folder on the way: once per folder and machine.
    std::lock_guard hold(resolved_mutex_);
    // The cache holds only while both the machine generation and the folder are unchanged; a
    // change to either resolves the path again.
    if (last.store && last.machine == machine && last.folder == folder) {
      out = last.store;
      return 0;
    }
  }
  std::string path;
  // Resolved outside the lock. Two threads that miss the cache together both resolve it, and
  // open_file_store hands both the same object for the same path.
  if (int32_t status = store_file(store, folder, path)) return status;
  out = open_file_store(path);
  std::lock_guard hold(resolved_mutex_);
  last = resolved{machine, folder, out};
  return 0;
}

int32_t settings_engine::get(const wchar_t* text, value& out) {
  settings_path path;
  if (int32_t status = property_of(text, path)) return status;
  if (path.store == store_registry) return registry_get(path.name, out);
  std::shared_ptr<file_store> store;
  if (int32_t status = file_store_of(path.store, store)) return status;
  return store->read([&](const property_map& properties) -> int32_t {
    auto it = properties.find(path.name);
    if (it == properties.end()) return ERROR_PATH_NOT_FOUND;
    out = it->second;
    return 0;
  });
}

int32_t settings_engine::set(const wchar_t* text, const value& v) {
  settings_path path;
  if (int32_t status = property_of(text, path)) return status;
  // Checked for every store, the registry included, before anything is written.
  if (!keeps_as_utf8(v)) return ERROR_NO_UNICODE_TRANSLATION;
  if (path.store == store_registry) return registry_set(path.name, v);
  std::shared_ptr<file_store> store;
  if (int32_t status = file_store_of(path.store, store)) return status;
  int32_t status = store->update([&](property_map& properties) {
    properties[path.name] = v;
    return 0;
  });
  // Announced under the text the caller gave, and only when the write succeeded.
  if (status == 0) status = announce_changes({text});
  return status;
}

int32_t settings_engine::load_definitions(const std::wstring& file) {
  wchar_t current[MAX_PATH] = L"C:\\";
  GetCurrentDirectoryW(MAX_PATH, current);
  // Relative names are resolved against the process's current directory.
  std::wstring normal = kq::machine::normalize_windows_path(file, current);
  std::string source = normal.empty() ? std::string() : kq::machine::host_path(normal);
  if (source.empty()) return ERROR_FILE_NOT_FOUND;
  // Read and checked before the store is touched.
  property_map definitions;
  if (int32_t status = read_store_file(source, definitions)) return status;
  std::shared_ptr<file_store> defaults;
  if (int32_t status = file_store_of(store_default, defaults)) return status;
  std::vector<property_name> changed;
  // When the definitions file is the default store's own file, replace takes it as it is instead
  // of writing it onto itself.
  int32_t status = defaults->replace(source == defaults->path() ? nullptr : &definitions, changed);
  if (status) return status;
  std::vector<std::wstring> paths;
  // Only properties whose value differs from what was last announced are reported, as canonical
  // default-store paths.
  for (const auto& name : changed) paths.push_back(canonical_text(store_default, name));
  return announce_changes(paths);
}

int32_t settings_engine::load() {
  int32_t first = 0;
  // Both stores are tried even after a failure, and the first nonzero status is returned.
  for (uint32_t store : {store_user, store_default}) {
    std::shared_ptr<file_store> file;
    int32_t status = file_store_of(store, file);
    if (status == 0) status = file->reload();
    if (!first) first = status;
  }
  return first;
}

int32_t announce_changes(const std::vector<std::wstring>& paths) {
  // Nothing is logged or poked for an empty list.
  if (paths.empty()) return 0;
  constexpr int attempts = 3;  // each one waits out a busy database already
  // Each log entry names this process's id as its writer.
  const std::string writer = std::to_string(::getpid());
  for (int attempt = 1;; ++attempt) {
    try {
      kq::machine::Transaction transaction(kq::machine::db());
      for (const auto& path : paths)
        kq::machine::log_change(transaction.conn(), change_kind, kq::text::to_utf8(path), writer);
      transaction.commit();
      break;
    } catch (const std::exception&) {
      // A failed transaction is retried with a fresh one. After the third failure the changes stay
      // unlogged and the feed is not poked.
      if (attempt == attempts) return ERROR_WRITE_FAULT;
    }
  }
  // Poked only after a commit succeeded.
  kq::machine::ChangeFeed::poke();
  return 0;
}

}  // namespace tyk::confstore
