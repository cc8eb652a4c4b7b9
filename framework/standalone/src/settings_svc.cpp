/*
 * Wraps the settings module as a service. The constructor points the shared configuration at the
 * data and setup folders, loads and saves the module's store, starts the notification thread, then
 * subscribes to every change under the zecfg and zedef schemes. Getters pass straight to the
 * module. Setters go through write, which counts each pending write to a path the module reports;
 * on_module_change uses that count to swallow the module's echo of this service's own write, while
 * changes by other writers still reach NotifyLocalChange. The count map, guarded by
 * own_writes_mutex_, is the state that setter threads and the module's callbacks share.
 */
#include "standalone/settings_svc.h"

#include "exceptions/exceptions.h"
#include "standalone/property_path.h"
#include "standalone/settings_config.h"
#include "standalone/settings_module.h"
#include "utils/critical_section_lock.h"

namespace tyk::standalone {

namespace {

// The stores whose other writers the module reports: the user and the default
// configuration, with either scheme word.
bool reported_by_module(const wchar_t* path) {
  // A null path is read as empty, which matches no scheme, so its writes are never counted.
  std::wstring_view text(path ? path : L"");
  // Only the leading characters are compared. substr clamps to the path's length, so a path
  // shorter than a scheme simply fails the match.
  for (std::wstring_view scheme : {L"zecfg://", L"zedef://", L"zentucfg://", L"zentudef://"})
    if (text.substr(0, scheme.size()) == scheme) return true;
  return false;
}

}  // namespace

SettingsSvc::SettingsSvc(const Paths& paths, const std::wstring& product_id) : paths_(paths), product_id_(product_id) {
  tyk::settings::SettingsConfig config;
  {
    // Load and Save each hold the configuration's lock. The folders are assigned between them, so
    // the saved configuration carries this process's data and setup folders.
    tyk::critical_section_lock hold(config.lock());
    config.Load();
  }
  config.StorePathIni = paths_.GetDataFolder();
  config.StorePathDef = paths_.GetSetupFolder();
  {
    tyk::critical_section_lock hold(config.lock());
    config.Save();
  }
  // The module is checked before settings_module() is used. Without it the constructor throws and
  // no service exists.
  if (!tyk::settings::detail::settings_module_interface().is_loaded())
    throw tyk::exceptions::error("Could not load settings module");
  tyk::settings::ISettingsModule* module = tyk::settings::detail::settings_module();
  module->Initialize(1);
  // When the module has a store, the store is read and written back once at start-up.
  if (auto store = module->GetStore()) {
    store->Load();
    store->Save();
  }
  module_ = module;
  StartNotificationThread();
  // Writes by other processes (and through the module directly) reach the subscriptions
  // too.
  try {
    // Empty subscriptions are skipped. If Subscribe throws, the subscriptions made so far are
    // released and the thread is stopped before the rethrow, because the destructor does not run
    // for a constructor that throws.
    for (const wchar_t* everything : {L"zecfg://*", L"zedef://*"})
      if (auto subscription = module_->Subscribe(
              GetModuleHandleW(nullptr), [this](std::wstring path) { on_module_change(path); },
              tyk::settings::PropertyPath(everything)))
        module_subscriptions_.push_back(std::move(subscription));
  } catch (...) {
    module_subscriptions_.clear();
    StopNotificationThread();
    throw;
  }
}

SettingsSvc::~SettingsSvc() {
  // First no more reports of the module, then no more callbacks.
  module_subscriptions_.clear();
  StopNotificationThread();
}

int32_t SettingsSvc::GetStringList(const wchar_t* path, std::vector<std::wstring>& value) {
  return module_->GetStringList(path, value);
}

int32_t SettingsSvc::GetQword(const wchar_t* path, uint64_t* value) { return module_->GetQword(path, value); }

int32_t SettingsSvc::GetDword(const wchar_t* path, uint32_t* value) { return module_->GetDword(path, value); }

int32_t SettingsSvc::GetBool(const wchar_t* path, bool* value) { return module_->GetBool(path, value); }

int32_t SettingsSvc::GetString(const wchar_t* path, std::wstring& value) { return module_->GetString(path, value); }

template <class Write>
int32_t SettingsSvc::write(const wchar_t* path, Write module_write) {
  bool counted = reported_by_module(path);
  if (counted) {
    std::lock_guard hold(own_writes_mutex_);
    // Worked example: two quick SetDword calls on one zecfg path raise its count to 2. Each report
    // from the module then lowers it by one without a second notification, and the entry is erased
    // at zero.
    ++own_writes_[path];
  }
  int32_t status;
  try {
    // If the module throws, the count just raised is taken back before the exception propagates,
    // since no report of this write will follow.
    status = module_write();
  } catch (...) {
    if (counted) forget_own_write(path);
    throw;
  }
  // A failed write is reported by nobody; a count left raised would take the next
  // announcement of another writer for this one's.
  if (counted && status != 0) forget_own_write(path);
  // The change is announced here, on the caller's thread, whatever the status. The module's later
  // report of a successful write is swallowed by on_module_change.
  NotifyLocalChange(path);
  return status;
}

// Lowers a path's count by one and erases the entry at zero, so the map holds only paths with
// reports still awaited. A path with no entry is left alone.
void SettingsSvc::forget_own_write(const std::wstring& path) {
  std::lock_guard hold(own_writes_mutex_);
  if (auto it = own_writes_.find(path); it != own_writes_.end() && --it->second == 0) own_writes_.erase(it);
}

// Runs on the module's subscription callbacks, possibly while a setter on another thread is
// between raising and dropping a count.
void SettingsSvc::on_module_change(const std::wstring& path) {
  {
    std::lock_guard hold(own_writes_mutex_);
    if (auto it = own_writes_.find(path); it != own_writes_.end()) {
      // This service's own write, announced by its setter already.
      if (--it->second == 0) own_writes_.erase(it);
      return;
    }
  }
  // A path with no pending own write came from another writer, and it is announced outside the
  // lock.
  NotifyLocalChange(path.c_str());
}

int32_t SettingsSvc::SetStringList(const wchar_t* path, const std::vector<std::wstring>& value) {
  return write(path, [&] { return module_->SetStringList(path, value); });
}

int32_t SettingsSvc::SetDword(const wchar_t* path, uint32_t value) {
  return write(path, [&] { return module_->SetDword(path, value); });
}

int32_t SettingsSvc::SetQword(const wchar_t* path, uint64_t value) {
  return write(path, [&] { return module_->SetQword(path, value); });
}

int32_t SettingsSvc::SetString(const wchar_t* path, const std::wstring& value) {
  return write(path, [&] { return module_->SetString(path, value); });
}

// A nonzero status from the module becomes an exception that carries the status and the file name.
// Zero returns normally.
void SettingsSvc::LoadDefinitions(const std::wstring& file) {
  if (int32_t status = module_->LoadDefinitions(file))
    throw tyk::exceptions::error(static_cast<unsigned>(status), L"Could not load the definitions file '%ls'",
                                 file.c_str());
}

}  // namespace tyk::standalone
