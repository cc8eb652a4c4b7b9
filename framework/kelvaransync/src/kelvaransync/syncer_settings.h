// A syncer's memory between runs of the service: section "Kelvaran" of a small ini file
// beside the configuration file (config.def keeps config.ini), read and written through
// the settings module's ini-file operations. No lock of its own: one syncer uses it.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::kelvaransync {

class IKelvaranSyncerSettings {
 public:
  // A missing file, section or key (or a failing read) gives the default.
  virtual std::wstring GetString(const std::wstring& key, const std::wstring& fallback) = 0;
  virtual int64_t GetInt64(const std::wstring& key, int64_t fallback) = 0;
  // The 64-bit value narrowed; one outside the 32-bit range throws gsl::narrowing_error.
  virtual int32_t GetInt32(const std::wstring& key, int32_t fallback) = 0;
  // A failing write is logged and otherwise ignored.
  virtual void SetString(const std::wstring& key, const std::wstring& value) = 0;
  virtual void SetInt64(const std::wstring& key, int64_t value) = 0;

 protected:
  ~IKelvaranSyncerSettings() = default;
};

class KelvaranSyncerSettings final : public IKelvaranSyncerSettings {
 public:
  std::wstring GetString(const std::wstring& key, const std::wstring& fallback) override;
  int64_t GetInt64(const std::wstring& key, int64_t fallback) override;
  int32_t GetInt32(const std::wstring& key, int32_t fallback) override;
  void SetString(const std::wstring& key, const std::wstring& value) override;
  void SetInt64(const std::wstring& key, int64_t value) override;

  // Uses the state file of that configuration file: its folder, its name up to the last
  // "." (all of it when there is none) and ".ini". A file of the older layout,
  // "<config path>.ini", is moved over it first; a failed move leaves it where it was.
  void AttachToConfigFile(const std::wstring& configPath);
  // Empty until attached.
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace tyk::kelvaransync
