#include "syncer_settings.h"

#include <windows.h>

#include <gsl/narrow>

#include "log/log.h"
#include "net/http_request.h"
#include "standalone/settings_module.h"
#include "utils/files.h"

namespace tyk::kelvaransync {

namespace {

constexpr tyk::log::area_tag kTag("kelvsync");
constexpr wchar_t kSection[] = L"Kelvaran";

tyk::settings::ISettingsModule* Module() { return tyk::settings::detail::settings_module(); }

void LogFailedWrite(const std::wstring& path, const std::wstring& key, int32_t status) {
  if (status != 0) tyk::log::write_format(7, &kTag, L"Cannot write %s to %s: error %d", key.c_str(), path.c_str(), status);
}

}  // namespace

std::wstring KelvaranSyncerSettings::GetString(const std::wstring& key, const std::wstring& fallback) {
  std::wstring value = fallback;
  if (auto* module = Module()) module->GetIniString(path_.c_str(), kSection, key.c_str(), fallback.c_str(), value);
  return value;
}

int64_t KelvaranSyncerSettings::GetInt64(const std::wstring& key, int64_t fallback) {
  int64_t value = fallback;
  if (auto* module = Module()) module->GetIniInt64(path_.c_str(), kSection, key.c_str(), fallback, &value);
  return value;
}

int32_t KelvaranSyncerSettings::GetInt32(const std::wstring& key, int32_t fallback) {
  return gsl::narrow<int32_t>(GetInt64(key, fallback));
}

void KelvaranSyncerSettings::SetString(const std::wstring& key, const std::wstring& value) {
  auto* module = Module();
  LogFailedWrite(path_, key, module ? module->SetIniString(path_.c_str(), kSection, key.c_str(), value)
                                    : ERROR_MOD_NOT_FOUND);
}

void KelvaranSyncerSettings::SetInt64(const std::wstring& key, int64_t value) {
  auto* module = Module();
  LogFailedWrite(path_, key, module ? module->SetIniInt64(path_.c_str(), kSection, key.c_str(), value)
                                    : ERROR_MOD_NOT_FOUND);
}

void KelvaranSyncerSettings::AttachToConfigFile(const std::wstring& configPath) {
  const std::wstring name = tyk::files::get_file_name(configPath);
  const size_t dot = name.rfind(L'.');
  path_ = tyk::files::path_combine(tyk::files::get_parent_folder(configPath),
                                   (dot == std::wstring::npos ? name : name.substr(0, dot)) + L".ini");
  const std::wstring older = configPath + L".ini";
  const DWORD attributes = GetFileAttributesW(older.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    tyk::net::MoveFileReplace(older, path_);
}

}  // namespace tyk::kelvaransync
