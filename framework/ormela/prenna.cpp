/*
 * Locates the installer service's folders from the vendor of the product environment, reads and
 * writes a product's prenna.ini, and reads its product-info.xml and a volatile registry flag.
 * run_prenna is the core: it checks that the product is installed, completes the command line, and
 * starts prenna.exe suspended. It then puts the process in a job bound to a completion port,
 * resumes it, and waits for the job to empty. complete_operation_check and
 * request_config_def_download wrap run_prenna and keep its last error intact across their own
 * logging.
 */
#include "ormela/prenna.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <pugixml.hpp>

#include "exceptions/exceptions.h"
#include "ormela/log_line.h"
#include "ormela/product_env.h"
#include "utils/files.h"
#include "utils/ini_file.h"
#include "utils/os_version.h"
#include "utils/process_runner.h"
#include "utils/registry.h"

namespace tyk::prenna {

namespace {

using tyk::files::path_combine;
using tyk::ormela::detail::log_line;

constinit const tyk::log::area_tag g_tag("prenna_frwk");

constexpr DWORD kInvalidProduct = 0xB001;

bool file_exists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Closes a kernel handle when the scope ends.
struct handle_holder {
  HANDLE handle = nullptr;
  ~handle_holder() {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Makes up to three writes, 50 ms apart. The error code after each attempt is logged and then set
// again with SetLastError, so any change made while logging never reaches the caller. After the
// third failure the caller sees that attempt's error, which set_language returns.
bool set_int_with_retries(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                          int64_t value) {
  constexpr const wchar_t* kFormat = L"ini_SetInt '%s', '%s', '%s, '%lld', returned '%d-%d'";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (ini_SetInt(file, section, key, value)) {
      DWORD error = GetLastError();
      log_line(0, g_tag, kFormat, file.c_str(), section.c_str(), key.c_str(), static_cast<long long>(value), 1,
               static_cast<int>(error));
      return true;
    }
    DWORD error = GetLastError();
    log_line(5, g_tag, kFormat, file.c_str(), section.c_str(), key.c_str(), static_cast<long long>(value), 0,
             static_cast<int>(error));
    if (attempt < 3) Sleep(50);
    SetLastError(error);
  }
  DWORD error = GetLastError();
  log_line(7, g_tag, L"ini_SetInt FAILED!");
  SetLastError(error);
  return false;
}

// Waits for the end of every process of the job, or of the process alone when the job
// could not be set up; false with WAIT_TIMEOUT when `wait_ms` passed first.
bool wait_for_job(HANDLE port, HANDLE job, bool job_ready, HANDLE process, DWORD wait_ms) {
  if (!job_ready) {
    if (WaitForSingleObject(process, wait_ms) != WAIT_TIMEOUT) return true;
    SetLastError(WAIT_TIMEOUT);
    return false;
  }
  // The deadline counts from this first tick. With wait_ms 120000 and 30000 ms spent on other job
  // messages, the next queue wait gets 90000, and a spent deadline gives 0. INFINITE stays
  // unbounded.
  ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD remaining = INFINITE;
    if (wait_ms != INFINITE) {
      ULONGLONG elapsed = GetTickCount64() - start;
      remaining = elapsed >= wait_ms ? 0 : static_cast<DWORD>(wait_ms - elapsed);
    }
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    // Only a timeout of the queue wait reports false with WAIT_TIMEOUT; any other failure ends the
    // wait as finished.
    if (!GetQueuedCompletionStatus(port, &message, &key, &overlapped, remaining)) {
      if (GetLastError() != WAIT_TIMEOUT) return true;  // the wait failed: nothing more will come
      SetLastError(WAIT_TIMEOUT);
      return false;
    }
    // The port was bound with the job handle as completion key, so only this job's "no active
    // process left" message ends the wait. Other job notices, such as a new or exiting process,
    // loop again.
    if (key == reinterpret_cast<ULONG_PTR>(job) && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
  }
}

}  // namespace

// Asks for the 64-bit platform's common files folder and appends the vendor from the product
// environment, e.g. <common files>\PELLAM\Prenna.
std::wstring get_prenna_common_files_dir() {
  std::wstring folder = tyk::files::get_common_program_files_folder(tyk::environment::os_version::platform_x64);
  return path_combine(path_combine(folder, tyk::product_env::get_product_environment().vendor), L"Prenna");
}

std::wstring get_product_prenna_common_files_dir(const std::wstring& product_id) {
  if (product_id.empty()) throw tyk::exceptions::error("Empty product id for get_product_prenna_common_files_dir.");
  return path_combine(get_prenna_common_files_dir(), product_id);
}

std::wstring get_prenna_data_dir() {
  std::wstring folder = tyk::files::get_known_folder(CSIDL_COMMON_APPDATA);
  return path_combine(path_combine(folder, tyk::product_env::get_product_environment().vendor), L"Prenna");
}

std::wstring get_product_prenna_ini_path(const std::wstring& product_id) {
  return path_combine(get_prenna_data_dir() + L"\\" + product_id, L"prenna.ini");
}

// True when [<id>.groups] holds a nonzero integer under group_name; a missing key gives the
// default 0.
bool get_groups(const std::wstring& product_id, const std::wstring& group_name) {
  return ini_GetInt(get_product_prenna_ini_path(product_id), product_id + L".groups", group_name, 0) != 0;
}

std::wstring get_install_guid(const std::wstring& product_id) {
  return ini_GetString(get_product_prenna_ini_path(product_id), product_id, L"install_guid", L"");
}

int get_language(const std::wstring& product_id) {
  return ini_GetInt(get_product_prenna_ini_path(product_id), product_id, L"lang-id", 1033);
}

std::wstring get_cookie(const std::wstring& product_id) {
  return ini_GetString(get_product_prenna_ini_path(product_id), product_id, L"cookie", L"");
}

DWORD set_language(const std::wstring& product_id, int32_t language_id) {
  if (set_int_with_retries(get_product_prenna_ini_path(product_id), product_id, L"lang-id", language_id)) return 0;
  DWORD error = GetLastError();
  log_line(7, g_tag, L"set_language FAILED!");
  return error;
}

// Reads the file into memory while the handle is held and parses it after the handle is closed. A
// missing or unreadable file, an invalid document or a missing node leave all four fields 0. A
// partial version such as 3.1 sets major 3 and minor 1 and leaves build and revision 0.
product_version is_product_info_present(const std::wstring& product_id) {
  std::wstring folder = get_product_prenna_common_files_dir(product_id);
  std::wstring path = path_combine(path_combine(folder, L"running"), L"product-info.xml");
  // The copy under running is preferred; the plain copy is opened only when that one is absent.
  if (!file_exists(path)) path = path_combine(folder, L"product-info.xml");
  product_version version;
  std::vector<BYTE> content;
  {
    handle_holder file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return version;
    try {
      content = get_file_content(file.handle);
    } catch (const tyk::exceptions::error& e) {
      log_line(5, g_tag, L"is_product_info_present: %hs", e.what());
      return version;
    }
  }
  pugi::xml_document document;
  if (!document.load_buffer(content.data(), content.size())) return version;
  pugi::xpath_node node = document.select_node("product-info/version");
  std::sscanf(node.node().text().get(), "%hu.%hu.%hu.%hu", &version.major, &version.minor, &version.build,
              &version.revision);
  return version;
}

std::vector<std::wstring> list_installed_products() {
  std::vector<std::wstring> products;
  for (const auto& entry : tyk::files::enum_directory(get_prenna_common_files_dir(), L"*")) {
    // An entry with no separator gives npos + 1, which wraps to 0 and keeps the whole entry.
    std::wstring candidate = entry.substr(entry.find_last_of(L"/\\") + 1);
    // A folder counts only when its own prenna.ini has a nonzero installed key in the section
    // named after the folder.
    if (ini_GetInt(get_product_prenna_ini_path(candidate), candidate, L"installed", 0) != 0)
      products.push_back(candidate);
  }
  return products;
}

bool is_reboot_pending(const std::wstring& product_id, const std::wstring& value_name) {
  std::wstring key = L"SOFTWARE\\Prenna_Volatile\\" + product_id;
  DWORD value = 0;
  // False when the value is missing or unreadable, and also for any DWORD other than 1.
  return tyk::registry::get_dword(HKEY_LOCAL_MACHINE, key.c_str(), value_name.c_str(), &value) && value == 1;
}

bool run_prenna(const std::wstring& product_id, const std::wstring& operation, tyk::ormela::CommandLine command_line,
                bool silent, DWORD wait_ms) {
  log_line(2, g_tag, L"'%s' requested by '%s' with cmdline:'%s', silent:'%d', async:'%d', sub_id:'%s'",
           operation.c_str(), product_id.c_str(), command_line.to_string(false).c_str(), silent ? 1 : 0, 0, L"");
  try {
    std::vector<std::wstring> installed = list_installed_products();
    // This check comes first, so an unknown id fails with kInvalidProduct before any path of that
    // product is built or run.
    if (std::find(installed.begin(), installed.end(), product_id) == installed.end())
      throw tyk::exceptions::error(kInvalidProduct, L"Product ID '%s' is invalid.", product_id.c_str());
    std::wstring executable = path_combine(get_product_prenna_common_files_dir(product_id), L"prenna.exe");
    if (!file_exists(executable)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    command_line.set_program(executable);
    // The operation becomes a switch carrying the product id, e.g. /completeoperation:zentu-av.
    // Clearing the silent value writes a bare /silent.
    if (!operation.empty()) command_line.switch_value(operation) = product_id;
    if (silent) command_line.switch_value(L"silent").clear();

    handle_holder job{CreateJobObjectW(nullptr, nullptr)};
    if (!job.handle) log_line(5, g_tag, L"Create job object failed:'%d'", static_cast<int>(GetLastError()));
    else log_line(0, g_tag, L"Job object created successfully.");
    handle_holder port{CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};
    if (!port.handle) log_line(5, g_tag, L"Create IO completion port failed:'%d'", static_cast<int>(GetLastError()));
    else log_line(0, g_tag, L"IO completion port created successfully.");
    // The association needs both handles. When either creation failed, the launch still goes on
    // and the wait falls back to the process handle alone.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job.handle, port.handle};
    bool associated = job.handle && port.handle &&
                      SetInformationJobObject(job.handle, JobObjectAssociateCompletionPortInformation, &association,
                                              sizeof association);
    if (!associated) log_line(5, g_tag, L"Set information for job object failed:'%d'", static_cast<int>(GetLastError()));
    else log_line(0, g_tag, L"Information for job object set successfully.");

    tyk::systools::process_info info;
    tyk::systools::process_runner runner(&info, command_line.to_string(true));
    // Starting suspended lets the process join the job before it runs any code. Every process it
    // starts later then belongs to the job too, and the job's empty message covers them all.
    runner.start_suspended = true;
    DWORD result = runner.run();
    handle_holder process{info.process_handle};
    handle_holder thread{info.thread_handle};
    // Assignment is tried only with a job handle. Its failure is logged and changes only which
    // wait wait_for_job uses.
    bool assigned = job.handle && AssignProcessToJobObject(job.handle, process.handle);
    if (!assigned) log_line(5, g_tag, L"Assign process to job object failed:'%d'", static_cast<int>(GetLastError()));
    else log_line(0, g_tag, L"Assign process to job object success.");
    if (ResumeThread(thread.handle) == static_cast<DWORD>(-1)) {
      // A process left suspended would keep the job alive for ever.
      DWORD error = GetLastError();
      TerminateProcess(process.handle, error);
      SetLastError(error);
      return false;
    }
    // Only STILL_ACTIVE from run() counts as a started process. Any other result ends the call
    // with false, after the resume attempt.
    if (result != STILL_ACTIVE) return false;
    // wait_for_job takes the job path only when the port is associated and the process assigned;
    // otherwise it waits on the process handle.
    if (wait_for_job(port.handle, job.handle, associated && assigned, process.handle, wait_ms)) return true;
    log_line(7, g_tag, L"Waiting for the installer service timed out after %u ms.", static_cast<unsigned>(wait_ms));
    SetLastError(WAIT_TIMEOUT);
    return false;
  } catch (const tyk::exceptions::detail::base& e) {
    SetLastError(e.code());
    return false;
  }
}

bool complete_operation_check(const std::wstring& product_id, tyk::ormela::CommandLine command_line, DWORD wait_ms) {
  log_line(2, g_tag, L"Update Complete operation check by '%s'", product_id.c_str());
  if (is_reboot_pending(product_id, L"")) {
    log_line(5, g_tag, L"Complete operation check cannot be processed - reboot needed.");
    return false;
  }
  if (!file_exists(path_combine(get_product_prenna_common_files_dir(product_id), L"complete-operation-mgr.xml"))) {
    log_line(2, g_tag, L"Complete operation check - no complete operation present.");
    return true;
  }
  log_line(2, g_tag, L"CompleteOperation requested by '%s'", product_id.c_str());
  bool result = run_prenna(product_id, L"completeoperation", std::move(command_line), true, wait_ms);
  // Captured before logging and set again at the end, so the caller sees the launch's error rather
  // than one left by the log calls.
  DWORD error = GetLastError();
  if (result) {
    log_line(2, g_tag, L"CompleteOperation request was processed successfully.");
    log_line(2, g_tag, L"Complete operation check request was processed successfully.");
  } else {
    log_line(7, g_tag, L"CompleteOperation request failed with following error:'%d'", static_cast<int>(error));
    log_line(7, g_tag, L"Complete operation check request failed with following error:'%d'", static_cast<int>(error));
  }
  SetLastError(error);
  return result;
}

bool request_config_def_download(const std::wstring& product_id) {
  log_line(2, g_tag, L"Download config.def requested by '%s'", product_id.c_str());
  // The empty text gives no program, switches or arguments. run_prenna adds the program and
  // /silent, adds no operation switch because the operation is empty, and waits with no time
  // limit.
  tyk::ormela::CommandLine command_line(L"");
  command_line.switch_value(L"cfg");
  command_line.switch_value(L"slave") = product_id;
  bool result = run_prenna(product_id, L"", std::move(command_line), true);
  DWORD error = GetLastError();
  if (result) log_line(2, g_tag, L"Download config.def request was processed successfully.");
  else log_line(7, g_tag, L"Download config.def request failed with following error:'%d'", static_cast<int>(error));
  SetLastError(error);
  return result;
}

}  // namespace tyk::prenna
