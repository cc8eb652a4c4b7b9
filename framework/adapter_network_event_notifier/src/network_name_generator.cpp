/*
 * Loads the localized names that stand for networks without a proper name, and uses them to judge
 * a profile's name and to suggest a better one. The constructor reads three strings from the
 * network-profile system module, which it loads as a resource-only image. When the module or a
 * single string cannot be loaded, that name falls back to English text, and the names do not
 * change after construction. has_basic_name compares a profile's friendly name with the name for
 * its class. get_suggested_name picks a replacement from the profile's connections by a fixed
 * priority.
 */
#include "tyk/framework/nevo/network_name_generator.h"

#include <winuser.h>

#include "tyk/framework/nevo/engine_log.h"
#include "utils/fs_redirection.h"
#include "utils/os_version.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;

// The name begins with the template and goes on with spaces, then digits only.
bool matches_generated_name(const std::wstring& name, const std::wstring& generated) {
  // Example with the name "Network": "Network", "Network 2" and "Network2" match, since the spaces
  // and the digits may each be absent. "Network x" and "My Network" do not match.
  if (name.compare(0, generated.size(), generated) != 0 || name.size() < generated.size()) return false;
  size_t i = generated.size();
  while (i < name.size() && name[i] == L' ') ++i;
  // find_first_not_of also returns npos when i already equals the size, so a name with trailing
  // spaces and no digits matches too.
  return name.find_first_not_of(L"0123456789", i) == std::wstring::npos;
}

}  // namespace

network_name_generator::network_name_generator(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_traits"), channel_(std::move(channel)) {
  // The static log points are built once and shared by every instance.
  static log_point load_failed{
      7, 2,
      "network_name_generator.fail load NLM dll, using default English values for generated names [dll:'%s', code:%d]"};
  static log_point identifying_failed{7, 2,
                                      "network_name_generator.failed to load string resource for IDENTIFYING network "
                                      "generated name, using default (English), [code:%d]"};
  static log_point identified_failed{7, 2,
                                     "network_name_generator.fail to load string resource for IDENTIFIED network "
                                     "generated name, using default (English), [code:%d]"};
  static log_point unidentified_failed{7, 2,
                                       "network_name_generator.fail to load string resource for UNIDENTIFIED network "
                                       "generated name, using default (English), [code:%d]"};
  const wchar_t* const module_name =
      tyk::environment::os_version::is_windows8_or_greater() ? L"netprofmsvc.dll" : L"netprofm.dll";
  HMODULE module = nullptr;
  DWORD code = ERROR_SUCCESS;
  {
    // The module lies in the 64-bit System32 only.
    tyk::files::fs_redirection_auto native_system_folder;
    // Loaded only as a resource image, so its strings can be read with LoadStringW without running
    // code from it.
    module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // Read inside the block, straight after the load, so the code belongs to the load itself.
    code = GetLastError();
  }
  // Ties each member to its resource id, its English fallback and its log point, so a single loop
  // fills all three names.
  struct entry {
    std::wstring* name;
    UINT id;
    const wchar_t* fallback;
    log_point* failed;
  };
  const entry entries[] = {{&identifying_name_, 205, L"Identifying...", &identifying_failed},
                           {&identified_name_, 200, L"Network", &identified_failed},
                           {&unidentified_name_, 204, L"Unidentified network", &unidentified_failed}};
  // Without the module every name takes its fallback, and only the load failure is logged.
  if (!module) {
    engine_log(load_failed, kRule, *this, channel_, to_narrow(module_name), static_cast<int>(code));
    for (const entry& e : entries) *e.name = e.fallback;
    return;
  }
  for (const entry& e : entries) {
    // LoadStringW copies at most 254 characters plus the terminator, so a longer string is cut
    // short. A result below 1 makes only that name fall back, while the others are still read.
    wchar_t buffer[255] = {};
    if (LoadStringW(module, e.id, buffer, 255) < 1) {
      engine_log(*e.failed, kRule, *this, channel_, static_cast<int>(GetLastError()));
      *e.name = e.fallback;
    } else {
      *e.name = buffer;
    }
  }
  // The strings are already copied into members, so the module can be released.
  FreeLibrary(module);
}

// Any other class gives false, as does a friendly name that no longer fits its class's name.
// Example: with the identified name "Network", the friendly name "Network 3" gives true.
bool network_name_generator::has_basic_name(const network_profile& profile) const {
  switch (profile.network_class) {
    case network_class_identifying:
      return matches_generated_name(profile.network_friendly_name, identifying_name_);
    case network_class_identified:
      return matches_generated_name(profile.network_friendly_name, identified_name_);
    case network_class_unidentified:
      return matches_generated_name(profile.network_friendly_name, unidentified_name_);
    default:
      return false;
  }
}

// Without connections the current friendly name is kept. Otherwise each connection offers one
// candidate: its DNS suffix if set, else its SSID, else its adapter's friendly name. The first
// connection to offer a kind fills that slot, and the highest-priority filled slot is returned.
// Example: a Wi-Fi connection with SSID "home" followed by an Ethernet connection with suffix
// "corp" gives "corp".
std::wstring network_name_generator::get_suggested_name(const network_profile& profile) const {
  if (profile.connections.empty()) return profile.network_friendly_name;
  const std::wstring* candidates[3] = {};  // by priority: DNS suffix, SSID, friendly name
  std::wstring ssid;
  for (const auto& connection : profile.connections) {
    const adapter& a = connection->adapter;
    if (!a.dns_suffix.empty()) {
      if (!candidates[0]) candidates[0] = &a.dns_suffix;
    } else if (!a.ssid.empty()) {
      if (!candidates[1]) {
        // The converted SSID is held in a local so the pointer in candidates stays valid until the
        // return.
        ssid = to_wide(a.ssid);
        candidates[1] = &ssid;
      }
    } else if (!candidates[2]) {
      candidates[2] = &a.friendly_name;
    }
  }
  for (const std::wstring* candidate : candidates)
    if (candidate) return *candidate;
  return std::wstring();
}

}  // namespace tyk::nevo
