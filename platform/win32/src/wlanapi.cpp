// Native Wi-Fi client API over the machine's Wi-Fi radios (kq/machine/radios.h).
#include <wlanapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "guid_text.h"
#include "internal.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace radios = kq::machine::radios;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// Registry of the handles handed out by WlanOpenHandle. mu guards both the open set and the
// counter, and every call that takes a client handle checks it against open.
struct Clients {
  std::mutex mu;
  std::set<uintptr_t> open;
  // The counter grows by 4 before each handout, so the first handle is 0x5714 and the next 0x5718.
  // A closed value is never issued again.
  uintptr_t next = 0x5710;
};
Clients& clients() {
  // Allocated once and never deleted, so the registry stays usable whatever the order of static
  // destruction.
  static auto* c = new Clients;
  return *c;
}

// Null, never-issued and already closed values all fail here.
bool valid_client(HANDLE h) {
  auto& c = clients();
  std::lock_guard lock(c.mu);
  return c.open.count(reinterpret_cast<uintptr_t>(h)) != 0;
}

struct Interface {
  radios::Radio radio;
  GUID guid{};
  std::wstring description;
  // An empty value means not connected, and the API functions use emptiness as their connection
  // test.
  std::wstring connected;  // SSID
};

// Interfaces are the Wi-Fi radios whose adapters run.
std::vector<Interface> interfaces() {
  auto& c = machine::db();
  std::vector<Interface> out;
  // The list is rebuilt from the machine database on each call. A radio whose adapter is not
  // running, or whose interface GUID does not parse, is skipped and so is invisible to every API
  // here.
  for (auto& r : radios::list(c, radios::kWifi)) {
    if (!r.device_running) continue;
    Interface i;
    if (!parse_guid(radios::interface_guid(c, r), &i.guid)) continue;
    i.description = machine::hklm_string(c, machine::device_key_path(r.device), L"DeviceDesc").value_or(L"");
    i.connected = radios::wlan_connection(c, r.id);
    i.radio = std::move(r);
    out.push_back(std::move(i));
  }
  return out;
}

// Searches a fresh snapshot and returns a copy, so the caller sees the radio's state as of this
// call only.
std::optional<Interface> find_interface(const GUID& g) {
  for (auto& i : interfaces())
    if (i.guid == g) return i;
  return std::nullopt;
}

// Maps exceptions to Win32 results: a radio_error carries its own code, and any other
// std::exception is logged to stderr and becomes ERROR_GEN_FAILURE. Exceptions of other types
// propagate.
template <class F>
DWORD guarded(const char* function, F&& body) {
  try {
    return body();
  } catch (const radios::radio_error& e) {
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return ERROR_GEN_FAILURE;
  }
}

// The SSID is stored as UTF-8 bytes without a terminator and is cut at DOT11_SSID_MAX_LENGTH
// bytes, so a 40-byte name keeps its first 32 bytes.
void put_ssid(DOT11_SSID* out, const std::wstring& ssid) {
  std::string bytes = text::to_utf8(ssid);
  out->uSSIDLength = static_cast<ULONG>(std::min<size_t>(bytes.size(), DOT11_SSID_MAX_LENGTH));
  std::memcpy(out->ucSSID, bytes.data(), out->uSSIDLength);
}

// room counts the terminator and must be at least 1. With WLAN_MAX_NAME_LENGTH of 256, a
// 300-character name keeps 255 characters plus the null.
void put_name(WCHAR* out, size_t room, const std::wstring& s) {
  size_t n = std::min(s.size(), room - 1);
  std::memcpy(out, s.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

}  // namespace

extern "C" {

DWORD WINAPI WlanOpenHandle(DWORD version, PVOID reserved, PDWORD negotiated, PHANDLE out) {
  // Argument checks come first, so they are reported even when the service is stopped.
  if (reserved || !negotiated || !out) return ERROR_INVALID_PARAMETER;
  // negotiated is set to the requested version itself, because both supported versions are
  // accepted as given.
  if (version != WLAN_API_VERSION_1_0 && version != WLAN_API_VERSION_2_0) return ERROR_NOT_SUPPORTED;
  return guarded("WlanOpenHandle", [&]() -> DWORD {
    auto svc = machine::query_service(L"WlanSvc");
    // A stopped or absent WlanSvc service fails the open before any handle is allocated.
    if (!svc || svc->state != machine::kServiceRunning) return ERROR_SERVICE_NOT_ACTIVE;
    auto& c = clients();
    std::lock_guard lock(c.mu);
    uintptr_t h = c.next += 4;
    c.open.insert(h);
    *out = reinterpret_cast<HANDLE>(h);
    *negotiated = version;
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI WlanCloseHandle(HANDLE h, PVOID reserved) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  auto& c = clients();
  std::lock_guard lock(c.mu);
  // A second close of the same handle finds nothing to erase and returns ERROR_INVALID_HANDLE.
  return c.open.erase(reinterpret_cast<uintptr_t>(h)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Every buffer these functions hand out comes from calloc, so std::free is the matching release.
VOID WINAPI WlanFreeMemory(PVOID p) { std::free(p); }

DWORD WINAPI WlanEnumInterfaces(HANDLE h, PVOID reserved, PWLAN_INTERFACE_INFO_LIST* out) {
  if (reserved || !out) return ERROR_INVALID_PARAMETER;
  if (!valid_client(h)) return ERROR_INVALID_HANDLE;
  return guarded("WlanEnumInterfaces", [&]() -> DWORD {
    auto list = interfaces();
    // Room for at least one entry is reserved even when there are no interfaces. On an empty
    // machine the list holds one zeroed entry while dwNumberOfItems stays 0.
    size_t size = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + std::max<size_t>(list.size(), 1) * sizeof(WLAN_INTERFACE_INFO);
    auto* l = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, size));
    if (!l) return ERROR_NOT_ENOUGH_MEMORY;
    l->dwNumberOfItems = static_cast<DWORD>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      WLAN_INTERFACE_INFO& info = l->InterfaceInfo[i];
      info.InterfaceGuid = list[i].guid;
      put_name(info.strInterfaceDescription, WLAN_MAX_NAME_LENGTH, list[i].description);
      // The state is derived only from whether the radio reports a connected SSID.
      info.isState = list[i].connected.empty() ? wlan_interface_state_disconnected : wlan_interface_state_connected;
    }
    *out = l;
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI WlanGetAvailableNetworkList(HANDLE h, const GUID* iface, DWORD, PVOID reserved,
                                         PWLAN_AVAILABLE_NETWORK_LIST* out) {
  if (!iface || reserved || !out) return ERROR_INVALID_PARAMETER;
  if (!valid_client(h)) return ERROR_INVALID_HANDLE;
  return guarded("WlanGetAvailableNetworkList", [&]() -> DWORD {
    auto i = find_interface(*iface);
    if (!i) return ERROR_NOT_FOUND;
    // The list is unavailable when either the software switch or the hardware switch is off.
    if (!i->radio.sw_on || !i->radio.hw_on) return static_cast<DWORD>(ERROR_NDIS_DOT11_POWER_STATE_INVALID);
    // The network list is machine-wide, so every running interface reports the same networks; only
    // the connected flag differs per interface.
    auto nets = radios::wlan_networks(machine::db());
    size_t size = offsetof(WLAN_AVAILABLE_NETWORK_LIST, Network) +
                  std::max<size_t>(nets.size(), 1) * sizeof(WLAN_AVAILABLE_NETWORK);
    auto* l = static_cast<PWLAN_AVAILABLE_NETWORK_LIST>(std::calloc(1, size));
    if (!l) return ERROR_NOT_ENOUGH_MEMORY;
    l->dwNumberOfItems = static_cast<DWORD>(nets.size());
    for (size_t k = 0; k < nets.size(); ++k) {
      const auto& n = nets[k];
      WLAN_AVAILABLE_NETWORK& e = l->Network[k];
      // A network with a profile reports its SSID as the profile name; without a profile the name
      // stays empty.
      if (n.profile) put_name(e.strProfileName, WLAN_MAX_NAME_LENGTH, n.ssid);
      put_ssid(&e.dot11Ssid, n.ssid);
      // The BSS type, the single BSSID, connectability and the single HE PHY type are fixed
      // values, not read from the machine.
      e.dot11BssType = dot11_BSS_type_infrastructure;
      e.uNumberOfBssids = 1;
      e.bNetworkConnectable = TRUE;
      e.uNumberOfPhyTypes = 1;
      e.dot11PhyTypes[0] = dot11_phy_type_he;
      e.wlanSignalQuality = n.signal;
      // Security is reported as enabled for every algorithm other than open authentication.
      e.bSecurityEnabled = n.auth != DOT11_AUTH_ALGO_80211_OPEN;
      e.dot11DefaultAuthAlgorithm = static_cast<DOT11_AUTH_ALGORITHM>(n.auth);
      e.dot11DefaultCipherAlgorithm = static_cast<DOT11_CIPHER_ALGORITHM>(n.cipher);
      // A network is flagged connected when its SSID equals this interface's connected SSID. For
      // example, "home" on an interface connected to "home" gets both flags if it has a profile.
      e.dwFlags = (n.profile ? WLAN_AVAILABLE_NETWORK_HAS_PROFILE : 0) |
                  (n.ssid == i->connected ? WLAN_AVAILABLE_NETWORK_CONNECTED : 0);
    }
    *out = l;
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI WlanConnect(HANDLE h, const GUID* iface, const WLAN_CONNECTION_PARAMETERS* params, PVOID reserved) {
  if (!iface || !params || reserved) return ERROR_INVALID_PARAMETER;
  if (!valid_client(h)) return ERROR_INVALID_HANDLE;
  // Every connection mode other than profile mode is refused.
  if (params->wlanConnectionMode != wlan_connection_mode_profile) return ERROR_NOT_SUPPORTED;
  if (!params->strProfile) return ERROR_INVALID_PARAMETER;
  return guarded("WlanConnect", [&]() -> DWORD {
    auto i = find_interface(*iface);
    if (!i) return ERROR_NOT_FOUND;
    std::wstring profile = params->strProfile;
    auto nets = radios::wlan_networks(machine::db());
    bool has = false;
    // The profile name must equal the SSID of a network that has a profile, so a network without
    // one cannot be joined.
    for (const auto& n : nets) has = has || (n.profile && n.ssid == profile);
    if (!has) return ERROR_NOT_FOUND;
    // A failure inside wlan_connect reaches the caller through guarded, either as a radio_error
    // code or as ERROR_GEN_FAILURE.
    radios::wlan_connect(i->radio.id, profile);
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI WlanDisconnect(HANDLE h, const GUID* iface, PVOID reserved) {
  if (!iface || reserved) return ERROR_INVALID_PARAMETER;
  if (!valid_client(h)) return ERROR_INVALID_HANDLE;
  return guarded("WlanDisconnect", [&]() -> DWORD {
    auto i = find_interface(*iface);
    if (!i) return ERROR_NOT_FOUND;
    radios::wlan_disconnect(i->radio.id);
    return ERROR_SUCCESS;
  });
}

// Handles three opcodes, each returning a calloc buffer that the caller releases with
// WlanFreeMemory. Any other opcode fails with ERROR_NOT_SUPPORTED before anything is allocated.
DWORD WINAPI WlanQueryInterface(HANDLE h, const GUID* iface, WLAN_INTF_OPCODE op, PVOID reserved, PDWORD size,
                                PVOID* data, PWLAN_OPCODE_VALUE_TYPE type) {
  if (!iface || reserved || !size || !data) return ERROR_INVALID_PARAMETER;
  if (!valid_client(h)) return ERROR_INVALID_HANDLE;
  return guarded("WlanQueryInterface", [&]() -> DWORD {
    auto i = find_interface(*iface);
    if (!i) return ERROR_NOT_FOUND;
    if (op == wlan_intf_opcode_radio_state) {
      auto* rs = static_cast<PWLAN_RADIO_STATE>(std::calloc(1, sizeof(WLAN_RADIO_STATE)));
      if (!rs) return ERROR_NOT_ENOUGH_MEMORY;
      rs->dwNumberOfPhys = 1;
      rs->PhyRadioState[0].dot11SoftwareRadioState = i->radio.sw_on ? dot11_radio_state_on : dot11_radio_state_off;
      rs->PhyRadioState[0].dot11HardwareRadioState = i->radio.hw_on ? dot11_radio_state_on : dot11_radio_state_off;
      *size = sizeof(WLAN_RADIO_STATE);
      *data = rs;
    } else if (op == wlan_intf_opcode_interface_state) {
      auto* st = static_cast<WLAN_INTERFACE_STATE*>(std::calloc(1, sizeof(WLAN_INTERFACE_STATE)));
      if (!st) return ERROR_NOT_ENOUGH_MEMORY;
      *st = i->connected.empty() ? wlan_interface_state_disconnected : wlan_interface_state_connected;
      *size = sizeof(WLAN_INTERFACE_STATE);
      *data = st;
    } else if (op == wlan_intf_opcode_current_connection) {
      // Asking for the current connection on an unconnected interface fails rather than returning
      // an empty record.
      if (i->connected.empty()) return ERROR_INVALID_STATE;
      auto nets = radios::wlan_networks(machine::db());
      // The connected SSID may have no entry in the network list. In that case signal quality and
      // security stay zero from calloc.
      auto net = std::find_if(nets.begin(), nets.end(), [&](const radios::WlanNetwork& n) { return n.ssid == i->connected; });
      auto* ca = static_cast<PWLAN_CONNECTION_ATTRIBUTES>(std::calloc(1, sizeof(WLAN_CONNECTION_ATTRIBUTES)));
      if (!ca) return ERROR_NOT_ENOUGH_MEMORY;
      ca->isState = wlan_interface_state_connected;
      ca->wlanConnectionMode = wlan_connection_mode_profile;
      put_name(ca->strProfileName, WLAN_MAX_NAME_LENGTH, i->connected);
      WLAN_ASSOCIATION_ATTRIBUTES& as = ca->wlanAssociationAttributes;
      put_ssid(&as.dot11Ssid, i->connected);
      as.dot11BssType = dot11_BSS_type_infrastructure;
      as.dot11PhyType = dot11_phy_type_he;
      if (net != nets.end()) {
        as.wlanSignalQuality = net->signal;
        ca->wlanSecurityAttributes.bSecurityEnabled = net->auth != DOT11_AUTH_ALGO_80211_OPEN;
        ca->wlanSecurityAttributes.dot11AuthAlgorithm = static_cast<DOT11_AUTH_ALGORITHM>(net->auth);
        ca->wlanSecurityAttributes.dot11CipherAlgorithm = static_cast<DOT11_CIPHER_ALGORITHM>(net->cipher);
      }
      *size = sizeof(WLAN_CONNECTION_ATTRIBUTES);
      *data = ca;
    } else {
      return ERROR_NOT_SUPPORTED;
    }
    // The optional type is written only on success, and it is query-only for all three opcodes.
    if (type) *type = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
