/*
 * Finds which browsers of the built-in table are installed and which one is the default, and
 * stores each as a fact. find_installed_browsers reads both hives, in both registry views off a
 * 32-bit system, through read_registered_browsers. That function matches each registered
 * application to a table row by name and keeps it only when its http open command names an
 * existing file. The install collector turns the kept ids into true facts and every other row into
 * false. The default-browser collector instead asks the user interface once and stores its answer.
 */
#include "collect_browsers.h"

#include <fileapi.h>

#include <algorithm>
#include <boost/regex.hpp>

#include "event_routing/requests.h"
#include "utils/accounts.h"
#include "utils/os_version.h"
#include "utils/sessions.h"
#include "utils/registry.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::opm {

// Each id is its own bit, but short ids repeat: three rows share "firefox" and two each share
// "chrome" and "msedge". Facts are therefore keyed per short id, not per row.
const std::vector<browser_info> known_browsers = {
    {0x1, "Internet Explorer", "ie"},
    {0x2, "MicrosoftEdge", "edge"},
    {0x4000, "Microsoft Edge", "msedge"},
    {0x8000, "Microsoft Edge Dev", "msedge"},
    {0x4, "Firefox", "firefox"},
    {0x8, "Firefox Nightly", "firefox"},
    {0x10, "Firefox Developer Edition", "firefox"},
    {0x20, "Google Chrome", "chrome"},
    {0x40, "Google Chrome Canary", "chrome"},
    {0x80, "Brave", "brave"},
    {0x100, "Harborview Stable", "hvb"},
    {0x200, "Opera Stable", "opera"},
    {0x400, "Safari", "safari"},
    {0x800, "Vivaldi", "vivaldi"},
    {0x1000, "Zentu Secure Browser", "zentusecure"},
    {0x2000, "Pellam Private Browser", "pellamprivate"},
    {0x10000, "Yandex", "yandex"},
};

uint32_t find_browser_by_name(const std::string& name) {
  if (name.empty()) return 0;
  for (const auto& row : known_browsers)
    if (row.registered_name == name) return row.id;
  return 0;
}

std::string browser_short_id(uint32_t id) {
  for (const auto& row : known_browsers)
    if (row.id == id) return row.short_id;
  return {};
}

bool extract_quoted_executable(const std::wstring& command, std::wstring& path) {
  // The match needs at least one character after the closing quote, so a bare quoted path fails.
  // For example, "C:\b\b.exe" --x "%1" yields C:\b\b.exe.
  static const boost::wregex quoted(L"^\"([^\"]+)\".+$", boost::regex::perl);
  boost::wsmatch match;
  if (!boost::regex_match(command, match, quoted)) return false;
  path = match[1].str();
  return true;
}

namespace {

// True only for a path that exists and is not a directory.
bool is_program_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The interactive user's key prefix under HKEY_USERS.
std::wstring user_key_prefix() {
  HANDLE token = tyk::systools::get_interactive_user_token();
  std::wstring sid;
  // The token is closed on both paths, and a failure to read the SID is rethrown to the caller.
  try {
    sid = tyk::systools::get_token_user_sid(token);
  } catch (...) {
    CloseHandle(token);
    throw;
  }
  CloseHandle(token);
  return sid + L"\\";
}

}  // namespace

void read_registered_browsers(HKEY root, REGSAM view, std::vector<installed_browser>& found) {
  const bool users = root == HKEY_USERS;
  // Under HKEY_USERS every key is read below the interactive user's SID; other roots use their
  // keys as they are.
  const std::wstring prefix = users ? user_key_prefix() : std::wstring();
  const std::wstring list_key = prefix + L"SOFTWARE\\RegisteredApplications";
  std::vector<tyk::registry::value_entry> values;
  if (!tyk::registry::enum_values(root, list_key.c_str(), values, view)) return;
  std::vector<registered_application> applications;
  // Each value's data is the capabilities key path of one application, relative to the same root
  // and prefix.
  for (const auto& value : values) {
    std::wstring path;
    if (tyk::registry::get_string(root, list_key.c_str(), value.name.c_str(), path, view))
      applications.push_back({value.name, path, root, view});
  }
  for (const auto& application : applications) {
    const std::wstring capabilities = prefix + application.capabilities_path;
    std::wstring prog_id;
    // Applications with no http URL association are not browsers here and are skipped.
    if (!tyk::registry::get_string(root, (capabilities + L"\\URLAssociations").c_str(), L"http", prog_id, view))
      continue;
    // A name without a first piece counts as empty: it matches no row.
    std::wstring candidate = application.value_name.substr(0, application.value_name.find(L'.'));
    std::wstring matched = candidate;
    uint32_t id = find_browser_by_name(to_narrow(candidate));
    // If the value name gives no row, the ApplicationName value under the capabilities key is
    // tried next.
    if (!id) {
      std::wstring application_name;
      if (tyk::registry::get_string(root, capabilities.c_str(), L"ApplicationName", application_name, view)) {
        candidate = application_name;
        matched = candidate;
        id = find_browser_by_name(to_narrow(candidate));
      }
    }
    // Substring fallbacks, tested without regard to case. "MicrosoftEdge" comes before "edge"
    // because it also contains "edge". A plain "edge" match takes id 0x4000 but records the name
    // "MicrosoftEdge", so deduplication merges it with an id 0x2 entry.
    if (!id) {
      if (nocase::find(application.capabilities_path, L"Internet Explorer") != -1) {
        id = 0x1;
        matched = L"Internet Explorer";
      } else if (nocase::find(candidate, L"MicrosoftEdge") != -1) {
        id = 0x2;
        matched = L"MicrosoftEdge";
      } else if (nocase::find(candidate, L"edge") != -1) {
        id = 0x4000;
        matched = L"MicrosoftEdge";
      } else {
        continue;
      }
    }
    // For the user hive, the class is looked up first under HKEY_LOCAL_MACHINE and then under the
    // user's own Classes. Other roots read it through HKEY_CLASSES_ROOT.
    const std::wstring command_key = L"SOFTWARE\\Classes\\" + prog_id + L"\\shell\\open\\command";
    std::wstring command;
    bool read = false;
    if (users)
      read = tyk::registry::get_string(HKEY_LOCAL_MACHINE, command_key.c_str(), L"", command, view) ||
             tyk::registry::get_string(HKEY_USERS, (prefix + command_key).c_str(), L"", command, view);
    else
      read = tyk::registry::get_string(HKEY_CLASSES_ROOT, (prog_id + L"\\shell\\open\\command").c_str(), L"", command,
                                       view);
    if (!read) continue;
    std::wstring program;
    // An entry is recorded only when its command line begins with a quoted program that exists on
    // disk.
    if (!extract_quoted_executable(command, program) || !is_program_file(program)) continue;
    found.push_back({id, command, matched, prog_id});
  }
}

bool find_installed_browsers(bool under_service_account, std::vector<installed_browser>& found) {
  const HKEY user_hive = under_service_account ? HKEY_USERS : HKEY_CURRENT_USER;
  // The read order sets which duplicate survives: machine 32-bit view, user 32-bit view, then the
  // 64-bit views.
  read_registered_browsers(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, found);
  read_registered_browsers(user_hive, KEY_WOW64_32KEY, found);
  if (!tyk::environment::os_version::is_x86_system()) {
    read_registered_browsers(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, found);
    read_registered_browsers(user_hive, KEY_WOW64_64KEY, found);
  }
  // The stable sort keeps read order among equal names, so unique keeps the earliest-read entry
  // for each matched name.
  std::stable_sort(found.begin(), found.end(),
                   [](const installed_browser& a, const installed_browser& b) { return a.matched_name < b.matched_name; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const installed_browser& a, const installed_browser& b) {
                            return a.matched_name == b.matched_name;
                          }),
              found.end());
  return !found.empty();
}

std::unique_ptr<opm_collector_intf> collect_default_browser::factory::create(
    const std::string& prefix, std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_default_browser>(prefix, std::move(logger));
}

collect_default_browser::collect_default_browser(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger)
    : opm_collect_base(std::move(logger)), prefix_(std::move(prefix)) {}

// The user interface is asked at most once; a failed request is logged and stores nothing, and an
// empty answer is not stored.
void collect_default_browser::collect_data(const std::string& name, const Json::Value*) {
  if (collected()) return;
  std::string request;
  string_format(request, "%s.opm.collector.default_browser", prefix_.c_str());
  Json::Value result, error;
  // An event-routing exception (no user interface) leaves for the common step.
  if (!tyk::event_routing::SendJsonRequest(request, Json::Value(), result, error, {})) {
    log_request_failure(request, error);
    return;
  }
  if (!is_empty_answer(result)) store(name, result);
}

std::unique_ptr<opm_collector_intf> collect_install_browsers::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_install_browsers>(std::move(logger));
}

// The service-account flag picks HKEY_USERS with the interactive user's SID instead of
// HKEY_CURRENT_USER.
void collect_install_browsers::collect_data(const std::string&, const Json::Value*) {
  std::vector<installed_browser> found;
  find_installed_browsers(RunningUnderServiceAccount(), found);
  std::vector<uint32_t> found_ids;
  std::string key;
  for (const auto& browser : found) {
    if (!browser.id) continue;
    found_ids.push_back(browser.id);
    store(string_format(key, "browser.%s.installed", browser_short_id(browser.id).c_str()), true);
  }
  // Rows not found are stored as false unless their key is already cached. For example, when id
  // 0x4000 was found, browser.msedge.installed is true, so the 0x8000 row, which shares "msedge",
  // does not overwrite it.
  for (const auto& row : known_browsers) {
    if (std::find(found_ids.begin(), found_ids.end(), row.id) != found_ids.end()) continue;
    string_format(key, "browser.%s.installed", row.short_id.c_str());
    if (!cached(key)) store(key, false);
  }
}

}  // namespace tyk::opm
