/*
 * Reads the product's data folder from the machine-wide registry key and makes
 * log\KilnquestSvc.log inside it the process's log file, confirming with one line; without a
 * folder nothing is changed.
 */
#include "init_logger.h"

#include <windows.h>

#include <string>

#include "log/line_prefix.h"
#include "log/log.h"
#include "utils/files.h"
#include "utils/registry.h"

constinit const tyk::log::area_tag g_service_tag("KilnquestSvc");

void InitLogger() {
  std::wstring data_folder;
  if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, L"Software\\Zentu Software\\Kilnquest", L"DataFolder",
                                 data_folder) ||
      data_folder.empty())
    return;
  std::wstring path = tyk::files::path_combine(tyk::files::path_combine(data_folder, L"log"), L"KilnquestSvc.log");
  tyk::log::set_log_file(path.c_str());
  TYK_LOG(2, &g_service_tag, L"Logger initialized.");
}
