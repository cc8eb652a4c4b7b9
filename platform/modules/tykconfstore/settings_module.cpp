// The settings module of the library: typed access to the engine's stores, the folders
// of the configuration stores taken from the process storage, and change subscriptions
// on the machine's change feed.
#include <unistd.h>
#include <windows.h>

#include <typeinfo>

#include "ini_file.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"
#include "registry_store.h"
#include "settings_engine.h"
#include "tyk/sdk/section_hold.h"
#include "tyk/settings/settings_module.h"
#include "tyk/storage/process_storage_layout.h"

namespace {

using namespace tyk::confstore;
using tyk::settings::ISettingsModule;
using tyk::settings::ISettingsStore;
using tyk::settings::ISubscription;

using tyk::sdk::section_hold;

// A pointer the program stored under `name`; null when it stored none (or another type).
template <class T>
T stored(tyk::storage::process_storage_root* root, const char* name) {
  // The root's own lock covers only the lookup and the copy of the stored pointer; it is released
  // on return, before the caller uses that pointer.
  section_hold hold(&root->lock);
  try {
    tyk::storage::entry e = tyk::storage::find_entry(root, name, typeid(T).name());
    // An entry with no cell or an empty type name counts as none and gives a value-initialized T,
    // which is null for the pointer types used here.
    return e.cell && e.type_name.length ? *static_cast<T*>(e.cell) : T{};
  } catch (const std::bad_cast&) {
    // A std::bad_cast thrown during the lookup is answered like a missing entry.
    return T{};
  }
}

// The folders the program published, read under the program's lock of the two texts.
store_folders published_folders() {
  store_folders folders;
  tyk::storage::process_storage_root* root = tyk::storage::find_process_storage_root();
  // Without a process storage root both folders stay empty, so both configuration stores answer
  // ERROR_NOT_READY.
  if (!root) return folders;
  // The program's CRITICAL_SECTION for the two texts is held while both are copied, so the user
  // and default folders are read as one published pair.
  section_hold hold(stored<CRITICAL_SECTION*>(root, tyk::settings::store_lock_name));
  // Each text is copied into an owned string under the lock; an unpublished text leaves its folder
  // empty.
  if (const wchar_t* user = stored<wchar_t*>(root, tyk::settings::store_path_ini_name)) folders.user = user;
  if (const wchar_t* defaults = stored<wchar_t*>(root, tyk::settings::store_path_def_name)) folders.defaults = defaults;
  return folders;
}

// The host path of an ini file's Windows path; empty when it names no place of the machine.
std::string ini_host_path(const wchar_t* file) {
  return kq::machine::host_path(kq::machine::normalize_windows_path(file));
}

settings_engine& engine() {
  // Created once as a function-local static, which C++ initializes thread-safely, and never
  // deleted, so the engine outlives other statics; published_folders is its source, so each
  // operation sees the folders as currently published.
  static settings_engine* instance = new settings_engine(published_folders);  // lives to the process's end
  return *instance;
}

// Reads a property of one type; another type: ERROR_INVALID_DATA. The output is written
// only on success.
template <class T, class Out>
int32_t get_as(const wchar_t* path, Out& out) {
  value v;
  // The engine's status (refused name, unkept store, missing property) passes through unchanged.
  if (int32_t status = engine().get(path, v)) return status;
  // Only the exact alternative matches: a stored 64-bit value asked for as a dword is
  // ERROR_INVALID_DATA and is never narrowed.
  const T* typed = std::get_if<T>(&v);
  if (!typed) return ERROR_INVALID_DATA;
  out = *typed;
  return 0;
}

// Listens on the machine's change feed and calls back for rows that concern one path or, for a
// path ending in "*", everything below it; configuration stores match "settings.value" rows by
// canonical text, the registry store its own "reg.value" and "reg.delete" rows.
class subscription final : public ISubscription {
 public:
  using callback_type = boost::function<void(std::wstring)>;

  subscription(HMODULE owner, callback_type callback, uint32_t store, const tyk::settings_lite::PathParts& parts)
      : owner_(owner), callback_(std::move(callback)), store_(store) {
    name_ = property_name{parts.tree, parts.section, parts.key};
    text_ = canonical_text(store_, name_);
    below_ = text_.size() >= 1 && text_.back() == L'*' &&
             (name_.key == L"*" || (name_.key.empty() && (name_.section == L"*" || name_.tree == L"*")));
    if (below_) text_.pop_back();
    // What a registry subscription watches: the value, or every value below the parts
    // before the "*".
    scope_ = name_;
    for (std::wstring* part : {&scope_.key, &scope_.section, &scope_.tree})
      if (*part == L"*") part->clear();
    // Subscribed last, once every member that on_change reads is set; the lambda holds this, which
    // is why copying is deleted and the destructor unsubscribes.
    id_ = kq::machine::ChangeFeed::subscribe([this](const kq::machine::Change& change) { on_change(change); });
  }
  ~subscription() override { kq::machine::ChangeFeed::unsubscribe(id_); }
  subscription(const subscription&) = delete;
  subscription& operator=(const subscription&) = delete;

 private:
  void on_change(const kq::machine::Change& change) {
    if (change.kind == change_kind) {
      // Registry subscriptions skip these rows, because registry writes arrive as their own reg
      // rows.
      if (store_ == tyk::settings::store_registry) return;
      std::wstring written = kq::text::from_utf8(change.path);
      settings_path path;
      if (!parse_path(written, path) || path.store != store_) return;
      std::wstring text = canonical_text(path.store, path.name);
      // A below match needs a strictly longer text that starts with the prefix; an exact
      // subscription needs equal texts.
      bool match = below_ ? text.size() > text_.size() && text.compare(0, text_.size(), text_) == 0 : text == text_;
      // The callback gets the text as the writer wrote it, not the canonical one.
      if (match) callback_(written);
    } else if ((change.kind == "reg.value" || change.kind == "reg.delete") &&
               store_ == tyk::settings::store_registry) {
      // In registry rows the detail holds the value name and the path holds the key.
      std::wstring value_name = kq::text::from_utf8(change.detail);
      bool deleted = change.kind == "reg.delete";
      if (registry_change_touches(scope_, below_, kq::text::from_utf8(change.path), value_name, deleted))
        callback_(below_ && !deleted ? text_ + value_name : canonical_text(store_, name_));
    }
  }

  HMODULE owner_;  // the subscriber's module, for diagnostics
  callback_type callback_;
  uint32_t store_;
  property_name name_;
  property_name scope_;
  std::wstring text_;  // canonical; the prefix when `below_`
  bool below_ = false;
  uint64_t id_ = 0;
};

class settings_store final : public ISettingsStore {
 public:
  void Save() override {}
  // The engine's status is dropped, since Load returns nothing.
  void Load() override { engine().load(); }
};

class settings_module final : public tyk::sdk::implements_module<settings_module, ISettingsModule> {
 public:
  int32_t Initialize(uint32_t) override { return 0; }
  int32_t GetStringList(const wchar_t* path, std::vector<std::wstring>& value) override {
    return get_as<std::vector<std::wstring>>(path, value);
  }
  int32_t GetString(const wchar_t* path, std::wstring& value) override { return get_as<std::wstring>(path, value); }
  // A 32-bit value is answered widened (zero-extended); another type is ERROR_INVALID_DATA.
  int32_t GetQword(const wchar_t* path, uint64_t* value) override {
    if (!value) return ERROR_INVALID_PARAMETER;
    tyk::confstore::value v;
    if (int32_t status = engine().get(path, v)) return status;
    // A 32-bit value is accepted and zero-extended, so a stored dword 35 reads as 35.
    if (const uint32_t* narrow = std::get_if<uint32_t>(&v)) {
      *value = *narrow;
      return 0;
    }
    const uint64_t* wide = std::get_if<uint64_t>(&v);
    if (!wide) return ERROR_INVALID_DATA;
    *value = *wide;
    return 0;
  }
  int32_t GetDword(const wchar_t* path, uint32_t* value) override {
    return value ? get_as<uint32_t>(path, *value) : ERROR_INVALID_PARAMETER;
  }
  int32_t GetBool(const wchar_t* path, bool* value) override {
    if (!value) return ERROR_INVALID_PARAMETER;
    uint32_t number = 0;
    int32_t status = get_as<uint32_t>(path, number);
    // The flag is written only on success; any nonzero dword reads as true, and a stored qword or
    // text is ERROR_INVALID_DATA.
    if (status == 0) *value = number != 0;
    return status;
  }
  int32_t SetStringList(const wchar_t* path, const std::vector<std::wstring>& value) override {
    return engine().set(path, value);
  }
  int32_t SetString(const wchar_t* path, const std::wstring& value) override { return engine().set(path, value); }
  // The argument type picks the variant alternative and so the stored type: SetQword(path, 5)
  // stores a 64-bit value that GetDword then refuses.
  int32_t SetQword(const wchar_t* path, uint64_t value) override { return engine().set(path, value); }
  int32_t SetDword(const wchar_t* path, uint32_t value) override { return engine().set(path, value); }
  int32_t LoadDefinitions(const std::wstring& file) override { return engine().load_definitions(file); }
  std::unique_ptr<ISubscription> Subscribe(HMODULE owner, boost::function<void(std::wstring)> callback,
                                           const tyk::settings::PropertyPath& path) override {
    uint32_t store = path.store();
    // Stores the module does not keep give a null subscription rather than a status; the path
    // parts are not checked here.
    if (!keeps_store(store)) return nullptr;
    return std::make_unique<subscription>(owner, std::move(callback), store, path.parts());
  }
  // Every call hands out the same settings_store.
  std::shared_ptr<ISettingsStore> GetStore() override { return store_; }
  int32_t GetIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key, const wchar_t* default_value,
                       std::wstring& value) override {
    if (!file || !section || !key) return ERROR_INVALID_PARAMETER;
    std::wstring stored;
    int32_t status = ini::get(ini_host_path(file), section, key, stored);
    // On any failure the output becomes the default, or empty when none is given, and the status
    // is still returned, so a missing key yields the default together with ERROR_FILE_NOT_FOUND.
    value = status == 0 ? stored : default_value ? default_value : L"";
    return status;
  }
  int32_t GetIniInt64(const wchar_t* file, const wchar_t* section, const wchar_t* key, int64_t default_value,
                      int64_t* value) override {
    if (!file || !section || !key || !value) return ERROR_INVALID_PARAMETER;
    std::wstring stored;
    int32_t status = ini::get(ini_host_path(file), section, key, stored);
    *value = status == 0 ? ini::leading_number(stored) : default_value;
    return status;
  }
  int32_t SetIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                       const std::wstring& value) override {
    if (!file || !section || !key) return ERROR_INVALID_PARAMETER;
    // A Windows path that names no place of the machine maps to an empty host path, which is
    // handed to ini::set as it is.
    return ini::set(ini_host_path(file), section, key, value);
  }
  int32_t SetIniInt64(const wchar_t* file, const wchar_t* section, const wchar_t* key, int64_t value) override {
    if (!file || !section || !key) return ERROR_INVALID_PARAMETER;
    // The number is stored as decimal text, which GetIniInt64 reads back by its leading number.
    return ini::set(ini_host_path(file), section, key, std::to_wstring(value));
  }

 private:
  std::shared_ptr<settings_store> store_ = std::make_shared<settings_store>();
};

// Both live until the process ends (the library stays loaded once loaded).
const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto object = std::make_shared<tyk::sdk::library_lifetime>();
  return object;
}

const std::shared_ptr<settings_module>& module() {
  static const std::shared_ptr<settings_module> object = [] {
    auto created = std::make_shared<settings_module>();
    // Calling lifetime() here completes its static before this one, so the lifetime object is
    // destroyed after the module; the module is registered once, on first creation.
    lifetime()->register_module(tyk::mi::module_key(created.get()));
    return created;
  }();
  return object;
}

}  // namespace

// Each call returns another owner of the one module object.
std::shared_ptr<ISettingsModule> tyk_settings_detail_AcquireSettingsModule() { return module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_settings_detail_GetModuleLifetimeObject() { return lifetime(); }
