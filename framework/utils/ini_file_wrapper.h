// An ini document behind an interface, for components that keep one open. Section
// arguments are dotted paths; see utils/ini_file.h for the rules.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/ini_file.h"

namespace tyk::ini {

class IIniFileWrapper {
 public:
  virtual bool Load(const std::wstring& path) = 0;
  virtual bool Save(const std::wstring& path, int encoding, SECURITY_ATTRIBUTES* security) = 0;
  // Key names of a section; empty (and nothing created) when it is missing.
  virtual std::vector<std::wstring> GetKeyNames(const std::wstring& section) = 0;
  virtual std::vector<std::wstring> GetRootKeyNames() = 0;
  virtual std::vector<std::wstring> GetSectionNames() = 0;
  // Names of the sections nested in a section (its children only); empty when missing.
  virtual std::vector<std::wstring> GetSubSectionNames(const std::wstring& section) = 0;
  virtual std::wstring GetString(const std::wstring& section, const std::wstring& key,
                                 const std::wstring& default_value) = 0;
  virtual int64_t GetInt64(const std::wstring& section, const std::wstring& key, int64_t default_value) = 0;
  virtual int GetInt(const std::wstring& section, const std::wstring& key, int default_value) = 0;
  // Set a key, creating the section with every missing level.
  virtual void SetString(const std::wstring& section, const std::wstring& key, const std::wstring& text) = 0;
  virtual void SetText(const std::wstring& section, const std::wstring& key, const std::wstring& text) = 0;
  virtual void SetInt64(const std::wstring& section, const std::wstring& key, int64_t value) = 0;

 protected:
  // Owned through the shared pointer that Factory::Create hands out.
  ~IIniFileWrapper() = default;
};

class CIniFileWrapper final : public IIniFileWrapper {
 public:
  // Components that work with ini documents derive from the factory.
  struct Factory {
    // A new empty document (saved as UTF-16LE unless told otherwise).
    virtual std::shared_ptr<IIniFileWrapper> Create();
  };

  bool Load(const std::wstring& path) override;
  bool Save(const std::wstring& path, int encoding, SECURITY_ATTRIBUTES* security) override;
  std::vector<std::wstring> GetKeyNames(const std::wstring& section) override;
  std::vector<std::wstring> GetRootKeyNames() override;
  std::vector<std::wstring> GetSectionNames() override;
  std::vector<std::wstring> GetSubSectionNames(const std::wstring& section) override;
  std::wstring GetString(const std::wstring& section, const std::wstring& key,
                         const std::wstring& default_value) override;
  int64_t GetInt64(const std::wstring& section, const std::wstring& key, int64_t default_value) override;
  int GetInt(const std::wstring& section, const std::wstring& key, int default_value) override;
  void SetString(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
  void SetText(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
  void SetInt64(const std::wstring& section, const std::wstring& key, int64_t value) override;

 private:
  CIniFileWrapper() = default;
  IniFile document_;
};

}  // namespace tyk::ini
