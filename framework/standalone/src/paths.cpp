/*
 * Resolves the product's program and data folders from string values under its key in
 * HKEY_LOCAL_MACHINE, and derives the log, backups and setup folders from them. Each getter keeps
 * its answer in a function-local static, so the first call in the process fixes it for every Paths
 * object, whatever key later objects carry.
 */
#include "standalone/paths.h"

#include "utils/files.h"
#include "utils/registry.h"

namespace tyk::standalone {

namespace {
constexpr int kAppDataFolder = 26;  // CSIDL_APPDATA
}  // namespace

Paths::Paths(std::wstring product_key) : product_key_(std::move(product_key)) {}

std::wstring Paths::read_folder(const wchar_t* value_name) const {
  // A missing key or value leaves the folder empty for the rest of the process.
  std::wstring folder;
  tyk::registry::get_string(HKEY_LOCAL_MACHINE, product_key_.c_str(), value_name, folder);
  return folder;
}

std::wstring Paths::GetProgramFolder() {
  static const std::wstring folder = read_folder(L"ProgramFolder");
  return folder;
}

std::wstring Paths::GetDataFolder() {
  static const std::wstring folder = read_folder(L"DataFolder");
  return folder;
}

std::wstring Paths::GetLogFolder() {
  static const std::wstring folder = tyk::files::path_combine(GetDataFolder(), L"log");
  return folder;
}

std::wstring Paths::GetSetupFolder() {
  // The setup folder's directory chain is created only once, on the first call.
  static const std::wstring folder = [this] {
    std::wstring setup = tyk::files::path_combine(GetProgramFolder(), L"Setup");
    tyk::files::create_directory_chain(setup);
    return setup;
  }();
  return folder;
}

std::wstring Paths::GetBackupsFolder() {
  static const std::wstring folder = tyk::files::path_combine(GetDataFolder(), L"Backups");
  return folder;
}

std::wstring Paths::GetKnownFolder() {
  static const std::wstring folder = tyk::files::get_known_folder(kAppDataFolder);
  return folder;
}

}  // namespace tyk::standalone
