/*
 * Builds the network check settings. It starts from a shared default whose ping targets are the
 * listed public resolvers, sorted by address family. It then overrides each value found under the
 * vendor registry key's Nevo subkey in the 32-bit view of HKLM. A host name counts only if it is
 * nonempty, at most 253 characters, and made of letters, digits, '-', '_' and '.'. A number counts
 * only if it is nonzero and within its maximum. A PingTargets multi-string replaces both target
 * lists. authority joins host and port for a URL and leaves out the default port.
 */
#include "tyk/framework/nevo/check_settings.h"

#include <exception>

#include "ormela/product_env.h"
#include "tyk/framework/nevo/inet_cidr.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// The well-known public name servers, parsed once.
const char* const kPublicResolvers[] = {"8.8.8.8",
                                        "8.8.4.4",
                                        "1.1.1.1",
                                        "2001:4860:4860::8888",
                                        "2001:4860:4860::8844",
                                        "2606:4700:4700::1111"};

void add_target(check_settings& settings, const ip::addr& address) {
  // An address of any other family is dropped and reaches neither list.
  if (address.family == AF_INET) settings.ping_targets_ipv4.push_back(address);
  else if (address.family == AF_INET6) settings.ping_targets_ipv6.push_back(address);
}

const check_settings& defaults() {
  // Function-local static, so it is built once on the first call; C++11 makes that first
  // initialisation thread-safe.
  static const check_settings made = [] {
    check_settings settings;
    for (const char* text : kPublicResolvers) add_target(settings, parse_address(text));
    return settings;
  }();
  return made;
}

// Letters, digits, '-', '_' and '.', so it stands as it is in a URL and a resolve entry.
bool is_host_name(const std::wstring& text) {
  if (text.empty() || text.size() > 253) return false;
  for (wchar_t c : text)
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
          c == L'_' || c == L'.'))
      return false;
  return true;
}

}  // namespace

check_settings check_settings::read() {
  // A copy, so the overrides below never touch the shared defaults.
  check_settings settings = defaults();
  std::wstring key;
  try {
    key = tyk::product_env::get_vendor_registry_key() + L"\\Nevo";
  } catch (const std::exception&) {
    // Without the vendor key the defaults come back unchanged.
    return settings;
  }
  const auto host = [&](const wchar_t* name, std::string& value) {
    std::wstring text;
    if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, key.c_str(), name, text, KEY_WOW64_32KEY) && is_host_name(text))
      value = to_narrow(text.c_str());
  };
  const auto number = [&](const wchar_t* name, DWORD& value, DWORD maximum) {
    // A zero or out-of-range value keeps the default; e.g. a ProbePort of 70000 is ignored and the
    // default port stays.
    DWORD read = 0;
    if (tyk::registry::get_dword(HKEY_LOCAL_MACHINE, key.c_str(), name, &read, KEY_WOW64_32KEY) && read != 0 &&
        read <= maximum)
      value = read;
  };
  host(L"ProbeHost", settings.probe_host);
  host(L"GeoHost", settings.geo_host);
  number(L"ProbePort", settings.probe_port, 65535);
  number(L"GeoPort", settings.geo_port, 65535);
  number(L"TransferTimeLimit", settings.transfer_time_limit_s, 0x7FFFFFFF);
  std::vector<std::wstring> targets;
  if (tyk::registry::get_multi_string(HKEY_LOCAL_MACHINE, key.c_str(), L"PingTargets", targets, KEY_WOW64_32KEY)) {
    // A present PingTargets value replaces both families. A list of only IPv4 entries leaves no
    // IPv6 targets, and an empty list leaves none at all.
    settings.ping_targets_ipv4.clear();
    settings.ping_targets_ipv6.clear();
    for (const auto& text : targets) add_target(settings, parse_address(to_narrow(text.c_str()).c_str()));
  }
  return settings;
}

std::string check_settings::authority(const std::string& host, DWORD port, DWORD default_port) {
  // E.g. host a.b with port 8443 and default 443 gives "a.b:8443"; port 443 gives just "a.b".
  return port == default_port ? host : host + ":" + std::to_string(port);
}

}  // namespace tyk::nevo
