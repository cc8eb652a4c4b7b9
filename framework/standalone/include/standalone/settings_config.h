// Where the settings stores lie, shared with every module of the process through the
// process storage (the settings module reads it there): the folder of the user
// configuration and the folder of the default configuration, guarded by one critical
// section that all modules share. Callers hold lock() around Load and Save.
#pragma once
#include <windows.h>

#include <string>

namespace tyk::settings {

class SettingsConfig {
 public:
  // Both folders empty; finds the shared lock, or makes and publishes it.
  SettingsConfig();

  // Each folder the storage holds replaces the field; a missing one leaves it.
  void Load();
  // Publishes copies of both fields, freeing the copies they replace.
  void Save();
  CRITICAL_SECTION* lock() const { return lock_; }

  std::wstring StorePathIni;
  std::wstring StorePathDef;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace tyk::settings
