// The installer service ("prenna"): its folders and per-product files, the products it
// has installed, its pending-restart flag, and the launcher that runs prenna.exe in a
// job object and waits until it and every process it started have ended. No state:
// every call reads the files and the registry afresh; any thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ormela/command_line.h"

namespace tyk::prenna {

// <64-bit common files>\<vendor>\Prenna
std::wstring get_prenna_common_files_dir();
// ...\Prenna\<product id>; an empty id throws tyk::exceptions::error.
std::wstring get_product_prenna_common_files_dir(const std::wstring& product_id);
// <common app data>\<vendor>\Prenna
std::wstring get_prenna_data_dir();
// <common app data>\<vendor>\Prenna\<product id>\prenna.ini
std::wstring get_product_prenna_ini_path(const std::wstring& product_id);

// Values of the product's prenna.ini ([<product id>] and [<product id>.groups]), their
// defaults when the file or the key is missing.
bool get_groups(const std::wstring& product_id, const std::wstring& group_name);
std::wstring get_install_guid(const std::wstring& product_id);
int get_language(const std::wstring& product_id);  // "lang-id", 1033 by default
std::wstring get_cookie(const std::wstring& product_id);
// Writes "lang-id" (three attempts, 50 ms apart); 0, else the last error.
DWORD set_language(const std::wstring& product_id, int32_t language_id);

struct product_version {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
};
// "product-info/version" of the product's product-info.xml (the copy in "running"
// first); all zero when there is none.
product_version is_product_info_present(const std::wstring& product_id);

// The products whose folder the installer service has and whose prenna.ini says
// installed, in the folder's order.
std::vector<std::wstring> list_installed_products();

// HKLM\SOFTWARE\Prenna_Volatile\<product id>, the value named (the default one when
// empty) is the DWORD 1.
bool is_reboot_pending(const std::wstring& product_id, const std::wstring& value_name);

// The longest the service's start waits for a pending operation to complete: well
// inside the start-up time the service announces to the service control manager.
inline constexpr DWORD complete_operation_wait_ms = 120000;

// Runs the product's prenna.exe with the command line completed by "/<operation>:<id>"
// (when an operation is named) and "/silent", inside a job object, and waits until every
// process of the job has ended, or `wait_ms` passed (then false with WAIT_TIMEOUT; the
// processes go on). False with the last error: 45057 for a product the installer
// service has not installed, ERROR_FILE_NOT_FOUND without prenna.exe, the creation's
// error when it cannot be started.
bool run_prenna(const std::wstring& product_id, const std::wstring& operation, tyk::ormela::CommandLine command_line,
                bool silent, DWORD wait_ms = INFINITE);

// Finishes an operation the installer service left pending (complete-operation-mgr.xml
// in the product's folder) with "/completeoperation:<id> /silent"; true when there is
// none, false while a restart is pending or when the run fails or outlasts `wait_ms`.
bool complete_operation_check(const std::wstring& product_id, tyk::ormela::CommandLine command_line,
                              DWORD wait_ms = complete_operation_wait_ms);

// "/cfg /slave:<id> /silent": the installer service downloads config.def.
bool request_config_def_download(const std::wstring& product_id);

}  // namespace tyk::prenna
