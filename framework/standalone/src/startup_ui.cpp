// The user interface's start-up entry under the machine's Run key, kept in line with the
// start-with-Windows setting while the installer service counts the product as installed.
#include <windows.h>

#include <string>

#include "log/line_prefix.h"
#include "ormela/prenna.h"
#include "standalone/general_manager.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_params_provider.h"
#include "utils/files.h"
#include "utils/ini_file.h"
#include "utils/registry.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("GeneralManager");

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// What the entry holds: the quoted executable in the program folder, then " /nogui".
// False (logged) when the program folder cannot be read.
bool startup_data(IProductParamsProvider& provider, std::wstring& data) {
  std::wstring folder;
  if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, provider.GetRegistryKey(), L"ProgramFolder", folder)) {
    TYK_LOG(7, &g_tag, L"Could not get ProgramFolder 0x%08X", GetLastError());
    return false;
  }
  data = L"\"" + tyk::files::path_combine(folder, provider.GetUiExecutableName()) + L"\" /nogui";
  return true;
}

void write_entry(const wchar_t* name, const std::wstring& data) {
  if (tyk::registry::set_string(HKEY_LOCAL_MACHINE, kRunKey, name, data, REG_SZ))
    TYK_LOG(2, &g_tag, L"Set startup registry to : %s", data.c_str());
  else
    TYK_LOG(7, &g_tag, L"Could not set startup registry 0x%08X", GetLastError());
}

void delete_entry(const wchar_t* name) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, name);
    RegCloseKey(key);
  }
  if (status == ERROR_SUCCESS)
    TYK_LOG(2, &g_tag, L"Unset startup registry");
  else
    TYK_LOG(7, &g_tag, L"Could not delete startup registry 0x%08X", static_cast<DWORD>(status));
}

}  // namespace

void GeneralManager::ChangeStartupUI(bool enable) {
  std::shared_ptr<IProductParamsProvider> provider = GetPlugin<IProductParamsProvider>(GetPluginManager());
  if (!provider) {
    TYK_LOG(7, &g_tag, L"Unable to get IProductParamsProvider interface");
    return;
  }
  const std::wstring product_id = provider->GetProductId();
  if (ini_GetInt(tyk::prenna::get_product_prenna_ini_path(product_id), product_id, L"installed", 0) == 0) return;
  const wchar_t* name = provider->GetUiExecutableName();
  if (tyk::registry::exists(HKEY_LOCAL_MACHINE, kRunKey, name)) {
    if (!enable) {
      delete_entry(name);
      return;
    }
    // An entry left from another installation folder would start nothing: only an entry
    // that already says what would be written stays untouched.
    std::wstring data, current;
    if (!startup_data(*provider, data)) return;
    if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, kRunKey, name, current) && current == data) return;
    write_entry(name, data);
    return;
  }
  if (!enable) return;
  std::wstring data;
  if (startup_data(*provider, data)) write_entry(name, data);
}

}  // namespace tyk::standalone
