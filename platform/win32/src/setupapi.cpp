// SetupAPI device information sets over the machine's devices.
#include <setupapi.h>
#include <batclass.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "guid_text.h"
#include "internal.h"
#include "kq/machine/batteries.h"
#include "setupapi_sets.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace hive = kq::machine::hive;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// A snapshot of devices taken by SetupDiGetClassDevs; interface sets remember which
// interface class they were made for and whether only present devices count.
struct DeviceSet {
  // Keeps SetupAPI device information sets as heap snapshots of the machine's devices, handed out
  // as HDEVINFO handles that are the DeviceSet pointers themselves. make_set filters the device
  // list once, and SetupDiEnumDeviceInfo reads that snapshot, while interface lists and registry
  // properties are read from the machine database on each call. Each handle is looked up in sets()
  // under sets_mutex() before use, so handles not registered there fail with ERROR_INVALID_HANDLE.
  // Callers name elements by DevInst, which carries the device's ord and is matched back by
  // device_of.
  std::vector<machine::DeviceInfo> devices;
  bool present_only = false;
  std::map<DWORD, std::vector<uint8_t>> install_params;  // by DevInst; the set's own under kWholeSet
};

// The mutex and the registry are allocated once and never destroyed, so calls made while the
// process exits still find them.
std::mutex& sets_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_set<DeviceSet*>& sets() {
  static auto* s = new std::unordered_set<DeviceSet*>;
  return *s;
}

// A handle counts only when it is registered in sets(); anything else, INVALID_HANDLE_VALUE
// included, gives null.
DeviceSet* set_of(HDEVINFO h) {
  std::lock_guard lock(sets_mutex());
  auto* s = static_cast<DeviceSet*>(h);
  return sets().count(s) ? s : nullptr;
}

// Finds the element by comparing DevInst with each device's ord truncated to DWORD; a missing or
// wrongly sized SP_DEVINFO_DATA fails with ERROR_INVALID_USER_BUFFER, an unknown DevInst with
// ERROR_INVALID_PARAMETER.
const machine::DeviceInfo* device_of(DeviceSet* set, PSP_DEVINFO_DATA data) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER, nullptr);
  for (const auto& d : set->devices)
    if (static_cast<DWORD>(d.ord) == data->DevInst) return &d;
  return fail(ERROR_INVALID_PARAMETER, nullptr);
}

// Fills the caller's element with the class GUID parsed from its text form and DevInst from ord,
// the value device_of later searches for.
void fill(const machine::DeviceInfo& d, PSP_DEVINFO_DATA data) {
  GUID g{};
  parse_guid(d.class_guid, &g);
  data->ClassGuid = g;
  data->DevInst = static_cast<DWORD>(d.ord);
  data->Reserved = 0;
}

// The part of an instance ID before its first backslash, e.g. USB\VID_1234\5 gives USB; an ID
// without a backslash comes back whole.
std::wstring enumerator_of(const std::wstring& instance_id) { return instance_id.substr(0, instance_id.find(L'\\')); }

// A null or empty name means this machine; otherwise leading backslashes are stripped, so \\HOST
// and HOST both match a computer_name of HOST, compared without case.
bool local_machine(PCWSTR name) {
  if (!name || !*name) return true;
  std::wstring n = name;
  while (!n.empty() && n[0] == L'\\') n.erase(0, 1);
  return text::iequals(n, text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")));
}

// Interfaces of a class that belong to the set's devices, in enumeration order.
std::vector<machine::DeviceInterfaceInfo> interfaces_of(DeviceSet* set, const GUID& cls,
                                                        const machine::DeviceInfo* only) {
  std::vector<machine::DeviceInterfaceInfo> out;
  for (auto& i : machine::list_device_interfaces(machine::db(), guid_text(cls))) {
    auto it = std::find_if(set->devices.begin(), set->devices.end(),
                           [&](const machine::DeviceInfo& d) { return text::iequals(d.instance_id, i.instance_id); });
    // Interfaces of devices outside the set are skipped, as are those of other devices when only
    // is given; present-only sets also drop disabled interfaces and absent devices.
    if (it == set->devices.end() || (only && only->ord != it->ord)) continue;
    if (set->present_only && (!i.enabled || !it->present)) continue;
    out.push_back(std::move(i));
  }
  return out;
}

// Registry values that carry the SetupAPI properties.
const wchar_t* value_name(DWORD property) {
  switch (property) {
    case SPDRP_DEVICEDESC: return L"DeviceDesc";
    case SPDRP_HARDWAREID: return L"HardwareID";
    case SPDRP_COMPATIBLEIDS: return L"CompatibleIDs";
    case SPDRP_SERVICE: return L"Service";
    case SPDRP_CLASS: return L"Class";
    case SPDRP_CLASSGUID: return L"ClassGUID";
    case SPDRP_DRIVER: return L"Driver";
    case SPDRP_CONFIGFLAGS: return L"ConfigFlags";
    case SPDRP_MFG: return L"Mfg";
    case SPDRP_FRIENDLYNAME: return L"FriendlyName";
    case SPDRP_LOCATION_INFORMATION: return L"LocationInformation";
    case SPDRP_CAPABILITIES: return L"Capabilities";
    case SPDRP_UI_NUMBER: return L"UINumber";
    case SPDRP_UPPERFILTERS: return L"UpperFilters";
    case SPDRP_LOWERFILTERS: return L"LowerFilters";
    default: return nullptr;
  }
}

struct Property {
  DWORD type;
  std::string bytes;  // as the API hands it out (wide strings of WCHAR)
};

// Reinterprets the wide characters as raw bytes, sizeof(WCHAR) per character, the form the
// property buffers carry strings in.
std::string wide_bytes(const std::wstring& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(WCHAR));
}

std::optional<Property> property_of(const machine::DeviceInfo& d, DWORD property) {
  switch (property) {
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME: {
      wchar_t name[32];
      swprintf(name, 32, L"\\Device\\%08x", static_cast<unsigned>(d.ord));
      return Property{REG_SZ, wide_bytes(std::wstring(name) + L'\0')};
    }
    case SPDRP_ENUMERATOR_NAME: return Property{REG_SZ, wide_bytes(enumerator_of(d.instance_id) + L'\0')};
    case SPDRP_INSTALL_STATE: {
      DWORD installed = 0;
      return Property{REG_DWORD, std::string(reinterpret_cast<const char*>(&installed), sizeof installed)};
    }
  }
  const wchar_t* name = value_name(property);
  if (!name) return std::nullopt;
  auto& c = machine::db();
  // Other properties come from the named value under the device's key in the machine hive; a
  // missing key or value gives nullopt.
  auto key = hive::open(c, hive::root(hive::kMachineRoot), machine::device_key_path(d.instance_id));
  if (!key) return std::nullopt;
  auto v = hive::get_value(c, key->id, name);
  if (!v) return std::nullopt;
  // String types are decoded from the hive's storage and re-encoded as wide bytes; other types are
  // handed out as stored.
  if (v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ)
    return Property{v->type, wide_bytes(hive::decode_string(v->data))};
  return Property{v->type, v->data};
}

HDEVINFO make_set(const GUID* cls, PCWSTR enumerator, DWORD flags) {
  // A set needs a class, DIGCF_ALLCLASSES, or an interface query with an enumerator.
  if (!cls && !(flags & DIGCF_ALLCLASSES) && !((flags & DIGCF_DEVICEINTERFACE) && enumerator))
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Battery slots follow the power supply, whose host source changes without events.
  if (!cls || (flags & DIGCF_ALLCLASSES) || *cls == GUID_DEVICE_BATTERY) kq::machine::batteries::snapshot();
  // The unique_ptr owns the set until it is registered, so an exception while listing frees it.
  auto set = std::make_unique<DeviceSet>();
  set->present_only = (flags & DIGCF_PRESENT) != 0;
  auto& c = machine::db();
  std::wstring want = cls ? guid_text(*cls) : std::wstring();
  std::vector<machine::DeviceInfo> all = machine::list_devices(c);
  std::unordered_set<std::wstring> with_interface;
  // For an interface query on one class, collects upper-cased instance IDs of devices exposing
  // that class's interfaces (enabled ones only for present-only sets), so the lookup below ignores
  // case.
  if ((flags & DIGCF_DEVICEINTERFACE) && !(flags & DIGCF_ALLCLASSES) && cls)
    for (const auto& i : machine::list_device_interfaces(c, want))
      if (!set->present_only || i.enabled) with_interface.insert(text::upper(i.instance_id));
  for (auto& d : all) {
    if (set->present_only && !d.present) continue;
    if (flags & DIGCF_DEVICEINTERFACE) {
      if (cls && !(flags & DIGCF_ALLCLASSES) && !with_interface.count(text::upper(d.instance_id))) continue;
      // For interface queries the enumerator must match the whole instance ID, not only its
      // prefix.
      if (enumerator && *enumerator && !text::iequals(enumerator, d.instance_id)) continue;
    } else {
      // Otherwise the device's class GUID text must equal the wanted one exactly, and the
      // enumerator is compared with the prefix from enumerator_of.
      if (!(flags & DIGCF_ALLCLASSES) && d.class_guid != want) continue;
      if (enumerator && *enumerator && !text::iequals(enumerator, enumerator_of(d.instance_id))) continue;
    }
    set->devices.push_back(std::move(d));
  }
  std::lock_guard lock(sets_mutex());
  DeviceSet* raw = set.release();
  sets().insert(raw);
  SetLastError(ERROR_SUCCESS);
  return raw;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* cls, PCWSTR enumerator, HWND, DWORD flags) {
  // Exceptions end here as ERROR_GEN_FAILURE with INVALID_HANDLE_VALUE, so none leave the C
  // interface.
  try {
    return make_set(cls, enumerator, flags);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetupDiGetClassDevsW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  }
}

HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID* cls, PCWSTR enumerator, HWND hwnd, DWORD flags, HDEVINFO existing,
                                       PCWSTR machine_name, PVOID) {
  if (existing) return fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  try {
    if (!local_machine(machine_name)) return fail(ERROR_INVALID_MACHINENAME, INVALID_HANDLE_VALUE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetupDiGetClassDevsExW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  }
  return SetupDiGetClassDevsW(cls, enumerator, hwnd, flags);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  std::lock_guard lock(sets_mutex());
  auto* s = static_cast<DeviceSet*>(h);
  // The handle leaves the registry under the lock before the set is freed; an unregistered or
  // already destroyed handle fails with ERROR_INVALID_HANDLE and nothing is freed.
  if (!sets().erase(s)) return fail(ERROR_INVALID_HANDLE);
  delete s;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill(set->devices[index], data);
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA devinfo, const GUID* cls, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA out) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!cls) return fail(ERROR_INVALID_PARAMETER);
  if (!out || out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  const machine::DeviceInfo* only = nullptr;
  // With devinfo only that element's interfaces count; an unknown element fails with the error
  // from device_of.
  if (devinfo && !(only = device_of(set, devinfo))) return FALSE;
  try {
    // The list is rebuilt from the database on each call, so index follows the current enumeration
    // order.
    auto list = interfaces_of(set, *cls, only);
    if (index >= list.size()) return fail(ERROR_NO_MORE_ITEMS);
    out->InterfaceClassGuid = *cls;
    out->Flags = list[index].enabled ? SPINT_ACTIVE : 0;
    // Reserved carries the interface's id, which SetupDiGetDeviceInterfaceDetailW uses to find it
    // again.
    out->Reserved = static_cast<ULONG_PTR>(list[index].id);
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetupDiEnumDeviceInterfaces exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA iface,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA devinfo) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
  if (!detail && size != 0) return fail(ERROR_INVALID_USER_BUFFER);
  try {
    // The interface is found again by that id among the set's interfaces of the class recorded in
    // iface.
    auto list = interfaces_of(set, iface->InterfaceClassGuid, nullptr);
    auto it = std::find_if(list.begin(), list.end(), [&](const machine::DeviceInterfaceInfo& i) {
      return static_cast<ULONG_PTR>(i.id) == iface->Reserved;
    });
    if (it == list.end()) return fail(ERROR_INVALID_PARAMETER);
    // Bytes needed are DevicePath's offset plus path and terminator, e.g. a 40-character path
    // needs 4 + 41 * 2 = 86; devinfo is filled before the buffer check, so a size query returns it
    // too.
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (it->path.size() + 1) * sizeof(WCHAR));
    if (required) *required = need;
    if (devinfo) {
      if (devinfo->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
      for (const auto& d : set->devices)
        if (text::iequals(d.instance_id, it->instance_id)) fill(d, devinfo);
    }
    // A null detail or short buffer fails with ERROR_INSUFFICIENT_BUFFER after required is set,
    // the usual two-call size query.
    if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, it->path.c_str(), (it->path.size() + 1) * sizeof(WCHAR));
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetupDiGetDeviceInterfaceDetailW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA devinfo, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD size, PDWORD required) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  const machine::DeviceInfo* d = device_of(set, devinfo);
  if (!d) return FALSE;
  // Codes at or above SPDRP_MAXIMUM_PROPERTY are rejected before lookup; type and size are written
  // before the buffer check, so a call with no buffer learns both.
  if (property >= SPDRP_MAXIMUM_PROPERTY) return fail(ERROR_INVALID_REG_PROPERTY);
  try {
    auto p = property_of(*d, property);
    if (!p) return fail(ERROR_INVALID_DATA);
    if (type) *type = p->type;
    if (required) *required = static_cast<DWORD>(p->bytes.size());
    if (!buffer || size < p->bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, p->bytes.data(), p->bytes.size());
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetupDiGetDeviceRegistryPropertyW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA devinfo, PWSTR buffer, DWORD size,
                                        PDWORD required) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  const machine::DeviceInfo* d = device_of(set, devinfo);
  if (!d) return FALSE;
  // Counted in characters with the terminator, e.g. a 20-character ID needs 21.
  DWORD need = static_cast<DWORD>(d->instance_id.size() + 1);
  if (required) *required = need;
  if (!buffer || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, d->instance_id.c_str(), need * sizeof(WCHAR));
  return TRUE;
}

}  // extern "C"

// What the other SetupAPI sources use of the sets.
namespace kq::win32::setupapi {

const machine::DeviceInfo* element(HDEVINFO h, PSP_DEVINFO_DATA data) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE, nullptr);
  return device_of(set, data);
}

// A registered set with no devices and present_only false, filled later through add_device.
HDEVINFO create_empty() {
  std::lock_guard lock(sets_mutex());
  DeviceSet* raw = new DeviceSet;
  sets().insert(raw);
  return raw;
}

// Devices are deduplicated by ord; data is filled from the given device either way.
bool add_device(HDEVINFO h, const machine::DeviceInfo& d, PSP_DEVINFO_DATA data) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  auto it = std::find_if(set->devices.begin(), set->devices.end(),
                         [&](const machine::DeviceInfo& e) { return e.ord == d.ord; });
  if (it == set->devices.end()) set->devices.push_back(d);
  if (data) fill(d, data);
  return true;
}

// Parameters sit in a map keyed by DevInst or kWholeSet; create makes an empty entry, and the
// pointer stays usable until the set is destroyed.
std::vector<uint8_t>* install_params(HDEVINFO h, DWORD devinst, bool create) {
  DeviceSet* set = set_of(h);
  if (!set) return fail(ERROR_INVALID_HANDLE, nullptr);
  auto it = set->install_params.find(devinst);
  if (it != set->install_params.end()) return &it->second;
  return create ? &set->install_params[devinst] : fail(ERROR_NO_CLASSINSTALL_PARAMS, nullptr);
}

}  // namespace kq::win32::setupapi
