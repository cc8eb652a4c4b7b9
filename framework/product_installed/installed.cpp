/*
 * Answers whether a product of a given brand and number is installed by probing HKEY_LOCAL_MACHINE
 * and, for suite components, either the installer service's groups or the suite's setup.ini.
 * is_product_installed maps each supported product number to a probe in one or both registry
 * views, with the brand choosing the key. is_external_product_installed maps its own numbers onto
 * an uninstall key or onto product 12. The helpers read afresh on every call and keep no state,
 * and a read that fails yields false. A brand and number pair with no rule ends in not_supported,
 * which throws.
 */
#include "product_installed/installed.h"

#include <windows.h>

#include <string>

#include "exceptions/exceptions.h"
#include "ormela/prenna.h"
#include "ormela/product_env.h"
#include "utils/files.h"
#include "utils/ini_file.h"
#include "utils/registry.h"
#include "utils/string_format.h"

namespace tyk::framework::product_installed {

namespace {

// Brand whose keys sit under SOFTWARE\\PELLAM; every other brand number falls to the Zentu keys,
// except in case 12, which names its brands one by one.
constexpr int32_t kPellam = 2;
constexpr REGSAM kView64 = KEY_WOW64_64KEY;
constexpr REGSAM kView32 = KEY_WOW64_32KEY;

// Which registry views a probe looks in, and in what order; v32_only never looks in the 64-bit
// view.
enum class views { v64_then_32, v32_then_64, v32_only };

// A probe under HKEY_LOCAL_MACHINE in the views of `order`; the first hit answers. A
// null value name probes the key alone.
bool probe(const wchar_t* key, const wchar_t* value, views order) {
  switch (order) {
    case views::v64_then_32:
      return tyk::registry::exists(HKEY_LOCAL_MACHINE, key, value, kView64) ||
             tyk::registry::exists(HKEY_LOCAL_MACHINE, key, value, kView32);
    case views::v32_then_64:
      return tyk::registry::exists(HKEY_LOCAL_MACHINE, key, value, kView32) ||
             tyk::registry::exists(HKEY_LOCAL_MACHINE, key, value, kView64);
    case views::v32_only:
      return tyk::registry::exists(HKEY_LOCAL_MACHINE, key, value, kView32);
  }
  // Reached only if order holds a value outside the enumerators, which reads as not installed.
  return false;
}

// Present when the key holds a Version value in either view, with the 64-bit view tried first; the
// key alone without that value does not count.
bool version_value(const wchar_t* key) { return probe(key, L"Version", views::v64_then_32); }

// A setting read in the 32-bit view, then the 64-bit one.
bool read_string_32_64(const wchar_t* key, const wchar_t* value, std::wstring& text) {
  return tyk::registry::get_string(HKEY_LOCAL_MACHINE, key, value, text, kView32) ||
         tyk::registry::get_string(HKEY_LOCAL_MACHINE, key, value, text, kView64);
}

// The component's entry 1 in section [product.groups] of the suite's setup.ini.
bool component_in_setup_ini(const wchar_t* suite_key, const wchar_t* component) {
  std::wstring folder;
  // With no SetupFolder in either view the suite counts as absent, and so does its component.
  if (!read_string_32_64(suite_key, L"SetupFolder", folder)) return false;
  // Only a value of exactly 1 counts; any other value, including the 0 passed as the default,
  // means not installed.
  return ini_GetInt(tyk::files::path_combine(folder, L"setup.ini"), L"product.groups", component, 0) == 1;
}

// A component of the brand's suite: the installer service's groups when it manages the
// running product (by the running product's brand), else the suite's setup.ini.
bool component_installed(const wchar_t* suite_key, const wchar_t* component) {
  const tyk::product_env::product_environment& environment = tyk::product_env::get_product_environment();
  // With the installer service enabled, its groups answer and setup.ini is never read. The running
  // product's brand picks the group set, so suite_key goes unused on this path.
  if (environment.prenna_enabled)
    return tyk::prenna::get_groups(environment.brand == kPellam ? L"pellam-av" : L"zentu-av", component);
  return component_in_setup_ini(suite_key, component);
}

constexpr wchar_t kPellamSuite[] = L"SOFTWARE\\PELLAM\\Bastide";
constexpr wchar_t kZentuSuite[] = L"SOFTWARE\\Zentu Software\\Zentu";
constexpr wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

[[noreturn]] void not_supported(const char* format, int32_t brand, int32_t number) {
  std::string text;
  throw tyk::exceptions::error(ERROR_NOT_SUPPORTED, string_format(text, format, brand, number).c_str());
}

}  // namespace

// flags matter only for products 2, 8 and 9; every other number ignores them.
bool installed::is_product_installed(int32_t brand, int32_t product, uint32_t flags) {
  const bool pellam = brand == kPellam;
  switch (product) {
    case 0:
      return version_value(pellam ? kPellamSuite : kZentuSuite);
    case 2: {
      bool found = false;
      // The VPN's own key in either view is enough, with no value needed.
      if (flags & check_standalone)
        found = probe(pellam ? L"SOFTWARE\\PELLAM\\Veilgate" : L"SOFTWARE\\Zentu Software\\Tunnelmark", nullptr,
                      views::v64_then_32);
      // The VPN is a component of the suite only under the other brands, and there the
      // suite's own setup.ini decides.
      if (!pellam && (flags & check_component))
        found = component_in_setup_ini(kZentuSuite, L"ais_cmp_tunnelmark") || found;
      return found;
    }
    case 4:
      if (pellam)
        return version_value(L"SOFTWARE\\PELLAM\\Revlane") ||
               probe(L"SOFTWARE\\PELLAM\\QZL", L"InstallPath", views::v32_only);
      return version_value(L"SOFTWARE\\Zentu Software\\Revlane");
    case 8:
      // Only brand 2 with check_component set can answer true; other brands get false, not an
      // error.
      return pellam && (flags & check_component) && component_installed(kPellamSuite, L"ais_cmp_kxo");
    case 9:
      // The mirror of product 8: every brand except 2, and only with check_component set.
      return !pellam && (flags & check_component) && component_installed(kZentuSuite, L"ais_cmp_ldgm");
    case 10:
      return version_value(pellam ? L"SOFTWARE\\PELLAM\\Kilnquest" : L"SOFTWARE\\Zentu Software\\Kilnquest");
    case 11:
      return version_value(pellam ? L"SOFTWARE\\PELLAM\\Leakwatch" : L"SOFTWARE\\Zentu Software\\Leakwatch");
    case 12: {
      // Brands 1, 2 and 4 each have an uninstall entry of their own; brand 3 or any other number
      // gets null and falls through to the throw.
      const wchar_t* name = brand == 1 ? L"ZentuTrailfreePremium"
                            : pellam   ? L"PELLAMTrailfree"
                            : brand == 4 ? L"Quorrel Masklet"
                                         : nullptr;
      if (!name) break;
      // For example, brand 4 probes ...Uninstall\\Quorrel Masklet in the 32-bit view first; the
      // key existing is enough.
      return probe((std::wstring(kUninstall) + name).c_str(), nullptr, views::v32_then_64);
    }
    case 13:
      return version_value(pellam ? L"SOFTWARE\\PELLAM\\Patchmill" : L"SOFTWARE\\Zentu Software\\Patchmill");
    default:
      break;
  }
  // Reached by unknown product numbers and by case 12 for an unlisted brand. For example, brand 3
  // and product 12 throws "Support for brand 3 and product 12 is not implemented yet.".
  not_supported("Support for brand %d and product %d is not implemented yet.", brand, product);
}

bool installed::is_external_product_installed(int32_t brand, int32_t external_product) {
  switch (external_product) {
    case 0:
      // The driver updater's uninstall entry counts only with an InstallLocation value; every
      // brand other than 2 looks for the Zentu entry.
      return probe((std::wstring(kUninstall) + (brand == kPellam ? L"PELLAM Patchmill" : L"Zentu Patchmill")).c_str(),
                   L"InstallLocation", views::v32_then_64);
    case 1:
      // Delegates with every flag set, so an unlisted brand's error names product 12, not external
      // product 1.
      return is_product_installed(brand, 12, 255);
    default:
      not_supported("Support for brand %d and external product %d is not implemented yet.", brand, external_product);
  }
}

// Each call hands out a new instance, owned by the caller.
std::unique_ptr<installed_intf> factory::create() { return std::make_unique<installed>(); }

}  // namespace tyk::framework::product_installed
