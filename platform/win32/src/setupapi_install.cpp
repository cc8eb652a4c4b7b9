// SetupAPI device installation over the machine: setup classes by name, class-install
// parameters, enabling and disabling devices, their registry keys, and device sets opened
// from device-interface paths.
#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "guid_text.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "setupapi_sets.h"

namespace machine = kq::machine;
namespace hive = kq::machine::hive;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// Carries out device installation calls against the machine database and the per-set state of
// setupapi.cpp. Class GUIDs are found by name by scanning the Class key of the machine hive.
// Class-install parameters are stored as raw bytes per element (by DevInst) or for the whole set,
// and SetupDiCallClassInstaller reads them back to enable or disable a device inside one database
// transaction. SetupDiOpenDevRegKey builds a key path and opens it under HKEY_LOCAL_MACHINE, and
// SetupDiOpenDeviceInterfaceW adds the device behind an interface path to a set. Database work
// runs inside guarded, which turns exceptions into ERROR_GEN_FAILURE.
bool local_machine(PCWSTR name) {
  if (!name || !*name) return true;
  std::wstring n = name;
  while (!n.empty() && n[0] == L'\\') n.erase(0, 1);
  return text::iequals(n, text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")));
}

// The current hardware profile is 0001; 0 names it too.
bool current_profile(DWORD profile) { return profile == 0 || profile == 1; }

// On an exception, logs it, sets ERROR_GEN_FAILURE and returns a value-initialised result: FALSE
// for BOOL, an empty string for std::wstring, which SetupDiOpenDevRegKey treats as failure.
template <class F>
auto guarded(const char* function, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    SetLastError(ERROR_GEN_FAILURE);
    return decltype(body())();
  }
}

}  // namespace

extern "C" {

BOOL WINAPI SetupDiClassGuidsFromNameExW(PCWSTR name, LPGUID list, DWORD size, PDWORD required, PCWSTR machine_name,
                                         PVOID reserved) {
  // required is mandatory, a non-zero size needs a list, and reserved must be null.
  if (!name || !required || reserved || (size && !list)) return fail(ERROR_INVALID_PARAMETER);
  return guarded("SetupDiClassGuidsFromNameExW", [&]() -> BOOL {
    if (!local_machine(machine_name)) return fail(ERROR_INVALID_MACHINENAME);
    auto& c = machine::db();
    std::vector<GUID> found;
    auto classes = hive::open(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Control\\Class");
    if (classes) {
      for (const auto& sub : hive::subkeys(c, classes->id)) {
        GUID g;
        // Subkeys that are not GUIDs are skipped, as are classes without a Class value.
        if (!parse_guid(sub, &g)) continue;
        auto key = hive::open(c, *classes, sub);
        auto v = key ? hive::get_value(c, key->id, L"Class") : std::nullopt;
        if (!v) continue;
        std::wstring cls = hive::decode_string(v->data);
        // The decoded value is cut at its first NUL before the case-insensitive compare with name.
        if (auto nul = cls.find(L'\0'); nul != std::wstring::npos) cls.resize(nul);
        if (text::iequals(cls, name)) found.push_back(g);
      }
    }
    *required = static_cast<DWORD>(found.size());
    // required always gets the full count and as many GUIDs as fit are copied; e.g. three matches
    // with size 2 copy two, set required to 3 and fail with ERROR_INSUFFICIENT_BUFFER.
    for (DWORD i = 0; i < found.size() && i < size; ++i) list[i] = found[i];
    if (found.size() > size) return fail(ERROR_INSUFFICIENT_BUFFER);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL WINAPI SetupDiClassGuidsFromNameW(PCWSTR name, LPGUID list, DWORD size, PDWORD required) {
  return SetupDiClassGuidsFromNameExW(name, list, size, required, nullptr, nullptr);
}

BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devinfo, PSP_CLASSINSTALL_HEADER params,
                                          DWORD size) {
  // An element's parameters are stored under its DevInst, the set's under kWholeSet.
  DWORD key = setupapi::kWholeSet;
  if (devinfo) {
    const machine::DeviceInfo* d = setupapi::element(set, devinfo);
    if (!d) return FALSE;
    key = static_cast<DWORD>(d->ord);
  }
  if (!params) {
    if (size) return fail(ERROR_INVALID_PARAMETER);
    // Null params clears the stored bytes; having none is no error, only an unknown set is, told
    // apart by checking for ERROR_INVALID_HANDLE.
    if (auto* p = setupapi::install_params(set, key, false)) p->clear();
    else if (GetLastError() == ERROR_INVALID_HANDLE) return FALSE;
    return TRUE;
  }
  if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return fail(ERROR_INVALID_USER_BUFFER);
  // A property-change request must be exactly SP_PROPCHANGE_PARAMS, the size
  // SetupDiCallClassInstaller later requires.
  if (params->InstallFunction == DIF_PROPERTYCHANGE && size != sizeof(SP_PROPCHANGE_PARAMS))
    return fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(SP_CLASSINSTALL_HEADER)) return fail(ERROR_INVALID_PARAMETER);
  auto* p = setupapi::install_params(set, key, true);
  if (!p) return FALSE;
  // The whole buffer is kept verbatim, header included.
  p->assign(reinterpret_cast<const uint8_t*>(params), reinterpret_cast<const uint8_t*>(params) + size);
  return TRUE;
}

BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devinfo, PSP_CLASSINSTALL_HEADER params,
                                          DWORD size, PDWORD required) {
  DWORD key = setupapi::kWholeSet;
  if (devinfo) {
    const machine::DeviceInfo* d = setupapi::element(set, devinfo);
    if (!d) return FALSE;
    key = static_cast<DWORD>(d->ord);
  }
  auto* p = setupapi::install_params(set, key, false);
  if (!p) return FALSE;
  // Cleared parameters count as none.
  if (p->empty()) return fail(ERROR_NO_CLASSINSTALL_PARAMS);
  // required is set before the buffer check so a size query learns it; the header's cbSize is
  // checked only once the buffer is large enough.
  if (required) *required = static_cast<DWORD>(p->size());
  if (!params || size < p->size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return fail(ERROR_INVALID_USER_BUFFER);
  std::memcpy(params, p->data(), p->size());
  return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA devinfo) {
  if (function != DIF_PROPERTYCHANGE) return fail(ERROR_NOT_SUPPORTED);
  if (!devinfo) return fail(ERROR_INVALID_PARAMETER);
  const machine::DeviceInfo* d = setupapi::element(set, devinfo);
  if (!d) return FALSE;
  auto* p = setupapi::install_params(set, static_cast<DWORD>(d->ord), false);
  // The element's parameters take precedence; when it has none or they were cleared, the whole
  // set's are used.
  if (!p || p->empty()) p = setupapi::install_params(set, setupapi::kWholeSet, false);
  // The size check makes the copy below read a full SP_PROPCHANGE_PARAMS.
  if (!p || p->size() != sizeof(SP_PROPCHANGE_PARAMS)) return fail(ERROR_NO_CLASSINSTALL_PARAMS);
  SP_PROPCHANGE_PARAMS change;
  std::memcpy(&change, p->data(), sizeof change);
  if (change.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE) return fail(ERROR_NO_CLASSINSTALL_PARAMS);
  // DICS_PROPCHANGE succeeds without changing anything; only enable and disable are carried out.
  if (change.StateChange == DICS_PROPCHANGE) return TRUE;
  if (change.StateChange != DICS_ENABLE && change.StateChange != DICS_DISABLE) return fail(ERROR_NOT_SUPPORTED);
  if (change.Scope != DICS_FLAG_GLOBAL && change.Scope != DICS_FLAG_CONFIGSPECIFIC) return fail(ERROR_INVALID_FLAGS);
  if (change.Scope == DICS_FLAG_CONFIGSPECIFIC && !current_profile(change.HwProfile))
    return fail(ERROR_INVALID_HWPROFILE);
  // Changing device state requires an administrator identity.
  if (!identity().admin) return fail(ERROR_ACCESS_DENIED);
  std::wstring instance = d->instance_id;
  return guarded("SetupDiCallClassInstaller", [&]() -> BOOL {
    auto& c = machine::db();
    machine::Transaction t(c);
    // Presence is checked again in the database inside the transaction rather than taken from the
    // set's snapshot.
    auto now = machine::find_device(c, instance);
    if (!now || !now->present) return fail(ERROR_NO_SUCH_DEVINST);
    bool changed = machine::set_device_enabled(
        c, instance, change.StateChange == DICS_ENABLE,
        change.Scope == DICS_FLAG_GLOBAL ? machine::DeviceScope::global : machine::DeviceScope::config_specific);
    t.commit();
    // The change feed is poked only when set_device_enabled reports a change.
    if (changed) machine::ChangeFeed::poke();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA devinfo, DWORD scope, DWORD profile, DWORD type,
                                 REGSAM sam) {
  const machine::DeviceInfo* d = setupapi::element(set, devinfo);
  if (!d) return static_cast<HKEY>(INVALID_HANDLE_VALUE);
  if ((scope != DICS_FLAG_GLOBAL && scope != DICS_FLAG_CONFIGSPECIFIC) || (type != DIREG_DEV && type != DIREG_DRV))
    return fail(ERROR_INVALID_FLAGS, static_cast<HKEY>(INVALID_HANDLE_VALUE));
  if (scope == DICS_FLAG_CONFIGSPECIFIC && !current_profile(profile))
    return fail(ERROR_INVALID_HWPROFILE, static_cast<HKEY>(INVALID_HANDLE_VALUE));
  std::wstring instance = d->instance_id;
  std::wstring path = guarded("SetupDiOpenDevRegKey", [&]() -> std::wstring {
    const std::wstring profile_root = L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\0001\\System\\";
    // The global device key is the Device Parameters subkey of the device key; the config-specific
    // one comes from device_profile_key_path.
    if (type == DIREG_DEV)
      return scope == DICS_FLAG_GLOBAL ? machine::device_key_path(instance) + L"\\Device Parameters"
                                       : machine::device_profile_key_path(instance);
    std::wstring driver = machine::device_driver_key_path(machine::db(), instance);
    if (driver.empty() || scope == DICS_FLAG_GLOBAL) return driver;
    // A config-specific driver key is the driver path re-rooted under the current profile:
    // SYSTEM\X becomes SYSTEM\CurrentControlSet\Hardware Profiles\0001\System\X.
    return profile_root + driver.substr(std::wstring(L"SYSTEM\\").size());
  });
  // An empty path is ERROR_GEN_FAILURE when guarded caught an exception, otherwise
  // ERROR_KEY_DOES_NOT_EXIST, e.g. for a device with no driver key.
  if (path.empty()) return fail(GetLastError() == ERROR_GEN_FAILURE ? ERROR_GEN_FAILURE : ERROR_KEY_DOES_NOT_EXIST,
                                static_cast<HKEY>(INVALID_HANDLE_VALUE));
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key);
  // A missing key is reported as ERROR_KEY_DOES_NOT_EXIST; other registry errors pass through.
  if (st != ERROR_SUCCESS)
    return fail(st == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DOES_NOT_EXIST : static_cast<DWORD>(st),
                static_cast<HKEY>(INVALID_HANDLE_VALUE));
  SetLastError(ERROR_SUCCESS);
  return key;
}

// Class and window are ignored; the set starts empty.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  SetLastError(ERROR_SUCCESS);
  return setupapi::create_empty();
}

BOOL WINAPI SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA out) {
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  if (out && out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  return guarded("SetupDiOpenDeviceInterfaceW", [&]() -> BOOL {
    auto& c = machine::db();
    auto& s = c.prepare(
        "SELECT i.id, i.class_guid, d.instance_id, i.enabled FROM device_interfaces i "
        "JOIN devices d ON d.uinstance = i.device WHERE lower(i.path) = ?1");
    // The path matches without case because both sides are lowered.
    s.bind(1, text::to_utf8(text::lower(path)));
    if (!s.step()) {
      // The statement is reset on every path so the prepared statement can run again.
      s.reset();
      return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    }
    int64_t id = s.int64(0);
    std::wstring cls = text::from_utf8(s.text(1)), instance = text::from_utf8(s.text(2));
    bool enabled = s.int64(3) != 0;
    s.reset();
    auto device = machine::find_device(c, instance);
    if (!device) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    if (!setupapi::add_device(set, *device, nullptr)) return FALSE;
    if (out) {
      parse_guid(cls, &out->InterfaceClassGuid);
      // SPINT_REMOVED for an absent device, otherwise SPINT_ACTIVE when the interface is enabled.
      out->Flags = !device->present ? SPINT_REMOVED : enabled ? SPINT_ACTIVE : 0;
      // The interface id goes in Reserved, as in SetupDiEnumDeviceInterfaces, so the detail call
      // can find it.
      out->Reserved = static_cast<ULONG_PTR>(id);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

}  // extern "C"
