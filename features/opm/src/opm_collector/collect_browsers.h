// The browser facts: browser.default, as the product's user interface reports it, and
// "browser.<short id>.installed" for every browser of the built-in table, from the
// applications registered with Windows whose open command names an existing program.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opm_collect_base.h"

namespace tyk::opm {

struct browser_info {
  uint32_t id;                 // one bit per browser
  std::string registered_name;  // as registered with Windows, compared exactly
  std::string short_id;         // the word of the fact names
};

extern const std::vector<browser_info> known_browsers;

struct registered_application {
  std::wstring value_name;
  std::wstring capabilities_path;
  HKEY root;
  REGSAM view;
};

struct installed_browser {
  uint32_t id;
  std::wstring open_command;
  std::wstring matched_name;
  std::wstring prog_id;
};

// The id of the first row registered under the name; 0 when none (or empty).
uint32_t find_browser_by_name(const std::string& name);
// The short id of the row; empty when none.
std::string browser_short_id(uint32_t id);
// Both hives (and views, off a native 32-bit x86 Windows), one entry per matched name;
// true when any was found. Under a service account the user hive is the interactive
// user's under HKEY_USERS (throws when that user's token or SID cannot be had).
bool find_installed_browsers(bool under_service_account, std::vector<installed_browser>& found);
void read_registered_browsers(HKEY root, REGSAM view, std::vector<installed_browser>& found);
// The program of a command line that begins with a quoted path and goes on after it.
bool extract_quoted_executable(const std::wstring& command, std::wstring& path);

class collect_default_browser final : public opm_collect_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(const std::string& prefix,
                                                       std::shared_ptr<tyk::log::ILogger> logger);
  };
  collect_default_browser(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger);

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
  std::string prefix_;
};

class collect_install_browsers final : public opm_collect_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };
  using opm_collect_base::opm_collect_base;

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
};

}  // namespace tyk::opm
