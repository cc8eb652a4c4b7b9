// Where the product lives: its registry key under HKEY_LOCAL_MACHINE, the program and
// data folders the installer recorded there, the folders derived from them and the
// user's roaming application-data folder. Each folder is worked out once per process, by
// the first call from any object, and copied afterwards; any thread.
#pragma once
#include <string>

#include "standalone/library.h"

namespace tyk::standalone {

class IPaths : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"Paths";
  virtual std::wstring GetProgramFolder() = 0;
  virtual std::wstring GetDataFolder() = 0;
  virtual std::wstring GetLogFolder() = 0;
  virtual std::wstring GetSetupFolder() = 0;
  virtual std::wstring GetBackupsFolder() = 0;
  virtual std::wstring GetKnownFolder() = 0;
  virtual const wchar_t* GetProductRegistryKey() = 0;
};

class Paths : public IPaths {
 public:
  // The product's key relative to HKEY_LOCAL_MACHINE ("Software\Zentu Software\Kilnquest").
  explicit Paths(std::wstring product_key);

  std::wstring GetName() override { return plugin_name; }
  // "ProgramFolder" / "DataFolder" of the product's key in the process's registry view;
  // empty when missing.
  std::wstring GetProgramFolder() override;
  std::wstring GetDataFolder() override;
  // The data folder joined with "log" / "Backups"; the program folder joined with
  // "Setup", which the first call creates. Bare names when the folder is empty.
  std::wstring GetLogFolder() override;
  std::wstring GetSetupFolder() override;
  std::wstring GetBackupsFolder() override;
  // CSIDL_APPDATA; tyk::exceptions::error when there is none (tried again next call).
  std::wstring GetKnownFolder() override;
  // The key text, valid while the object lives.
  const wchar_t* GetProductRegistryKey() override { return product_key_.c_str(); }

 private:
  std::wstring read_folder(const wchar_t* value_name) const;

  std::wstring product_key_;
};

}  // namespace tyk::standalone
