// The settings module of tykconfstore.dll: typed properties addressed by settings path
// (tyk/settings/property_path.h), kept in the user configuration ("zecfg"), the default
// configuration ("zedef") and the registry ("registry"). The module finds the folders of
// the two configuration stores in the process storage, where the program publishes them
// (the names below). Any thread, several at once.
//
// Status of every operation: 0 success, 3 (ERROR_PATH_NOT_FOUND) no such property, 13
// (ERROR_INVALID_DATA) the property holds another type, another Win32 error otherwise.
// Getters write their output only on success.
#pragma once
#include <windows.h>

#include <boost/function.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk.h"
#include "tyk/settings/property_path.h"
#include "tyk/version_check.h"

namespace tyk::settings {

// Process-storage names of the stores' folders: zero-terminated wide texts (cells of type
// wchar_t*) in the storage's heap, guarded by the critical section stored under the lock's
// name (a cell of type CRITICAL_SECTION*).
inline constexpr char store_path_ini_name[] = "tyk::settings::SettingsConfig::StorePathIni";
inline constexpr char store_path_def_name[] = "tyk::settings::SettingsConfig::StorePathDef";
inline constexpr char store_lock_name[] = "tyk::settings::SettingsConfig::Lock";

// The stores of the module as a whole.
class ISettingsStore : public virtual tyk::mi::IExportable {
 public:
  // Writes what is pending (writes go through to the files at once, so nothing is).
  virtual void Save() = 0;
  // Reads both configuration files anew.
  virtual void Load() = 0;
};

// A change subscription; destroying it ends the subscription and waits for a callback of
// it that is running on another thread.
class ISubscription : public virtual tyk::mi::IExportable {};

class ISettingsModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 1;
  // Once per process, before the first property; flags 1.
  virtual int32_t Initialize(uint32_t flags) = 0;
  virtual int32_t GetStringList(const wchar_t* path, std::vector<std::wstring>& value) = 0;
  virtual int32_t GetString(const wchar_t* path, std::wstring& value) = 0;
  virtual int32_t GetQword(const wchar_t* path, uint64_t* value) = 0;
  virtual int32_t GetDword(const wchar_t* path, uint32_t* value) = 0;
  // A 32-bit property read as a boolean (non-zero is true).
  virtual int32_t GetBool(const wchar_t* path, bool* value) = 0;
  // Setters replace the property, whatever type it had.
  virtual int32_t SetStringList(const wchar_t* path, const std::vector<std::wstring>& value) = 0;
  virtual int32_t SetString(const wchar_t* path, const std::wstring& value) = 0;
  virtual int32_t SetQword(const wchar_t* path, uint64_t value) = 0;
  virtual int32_t SetDword(const wchar_t* path, uint32_t value) = 0;
  // Reloads the default configuration from a definitions file (Windows path); a file
  // that cannot be read or parsed changes nothing.
  virtual int32_t LoadDefinitions(const std::wstring& file) = 0;
  // Calls `callback` with the changed path's text after every change of that property by
  // any writer of the machine, this process included, on a thread of the module. A path
  // whose last part is "*" subscribes to every property below the parts before it. Null
  // when the path names no store the module watches.
  virtual std::unique_ptr<ISubscription> Subscribe(HMODULE owner, boost::function<void(std::wstring)> callback,
                                                   const PropertyPath& path) = 0;
  virtual std::shared_ptr<ISettingsStore> GetStore() = 0;
  // Private ini files (Windows paths), outside the stores: one value per section and key,
  // names without case. A read gives the stored value, or the default with
  // ERROR_FILE_NOT_FOUND when the file, section or key is missing (another error when the
  // file cannot be read). An integer read takes the leading decimal number of the text (0
  // when there is none). A write replaces the file as a whole (the old or the new content
  // survives a crash), creating it and its folders when needed.
  virtual int32_t GetIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const wchar_t* default_value, std::wstring& value) = 0;
  virtual int32_t GetIniInt64(const wchar_t* file, const wchar_t* section, const wchar_t* key, int64_t default_value,
                              int64_t* value) = 0;
  virtual int32_t SetIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const std::wstring& value) = 0;
  virtual int32_t SetIniInt64(const wchar_t* file, const wchar_t* section, const wchar_t* key, int64_t value) = 0;
};

}  // namespace tyk::settings

// Exports of tykconfstore.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::settings::ISettingsModule> tyk_settings_detail_AcquireSettingsModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_settings_detail_GetModuleLifetimeObject();
