// The Bluetooth API over the machine's Bluetooth radio and its remote devices.
#include <bluetoothapis.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace radios = kq::machine::radios;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// What a radio's HANDLE stands for.
class RadioHandle : public Object {
 public:
  explicit RadioHandle(int64_t id) : id(id) {}
  const int64_t id;
};

struct RadioFind {
  std::vector<int64_t> radios;
  size_t next = 0;
};

struct DeviceFind {
  std::vector<radios::BtDevice> devices;
  size_t next = 0;
};

// Find handles of this process (not kernel handles).
struct Finds {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<RadioFind>> radios;
  std::map<uintptr_t, std::shared_ptr<DeviceFind>> devices;
  uintptr_t next = 0xB700;
};
Finds& finds() {
  static auto* f = new Finds;
  return *f;
}

template <class T>
std::shared_ptr<T> lookup(std::map<uintptr_t, std::shared_ptr<T>>& m, HANDLE h) {
  std::lock_guard lock(finds().mu);
  auto it = m.find(reinterpret_cast<uintptr_t>(h));
  return it == m.end() ? nullptr : it->second;
}

template <class T>
HANDLE remember(std::map<uintptr_t, std::shared_ptr<T>>& m, std::shared_ptr<T> f) {
  std::lock_guard lock(finds().mu);
  uintptr_t h = finds().next += 4;
  m.emplace(h, std::move(f));
  return reinterpret_cast<HANDLE>(h);
}

template <class T>
BOOL forget(std::map<uintptr_t, std::shared_ptr<T>>& m, HANDLE h) {
  std::lock_guard lock(finds().mu);
  return m.erase(reinterpret_cast<uintptr_t>(h)) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

HANDLE open_radio(int64_t id) { return handle_insert(std::make_shared<RadioHandle>(id), GENERIC_READ | GENERIC_WRITE); }

void put_name(WCHAR* out, const std::wstring& s) {
  size_t n = std::min<size_t>(s.size(), BLUETOOTH_MAX_NAME_SIZE - 1);
  std::memcpy(out, s.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

void fill(const radios::BtDevice& d, BLUETOOTH_DEVICE_INFO* info) {
  DWORD size = info->dwSize;
  std::memset(info, 0, sizeof *info);
  info->dwSize = size;
  info->Address.ullLong = d.address;
  info->ulClassofDevice = d.device_class;
  info->fConnected = d.connected;
  info->fRemembered = d.paired;
  info->fAuthenticated = d.paired;
  FILETIME ft;
  if (d.last_seen) {
    ft.dwLowDateTime = static_cast<DWORD>(d.last_seen);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(d.last_seen) >> 32);
    FileTimeToSystemTime(&ft, &info->stLastSeen);
  }
  if (d.last_used) {
    ft.dwLowDateTime = static_cast<DWORD>(d.last_used);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(d.last_used) >> 32);
    FileTimeToSystemTime(&ft, &info->stLastUsed);
  }
  put_name(info->szName, d.name);
}

// Radios found by the API: those whose adapter runs.
std::vector<radios::Radio> visible_radios() {
  std::vector<radios::Radio> out;
  for (auto& r : radios::list(machine::db(), radios::kBluetooth))
    if (r.device_running) out.push_back(std::move(r));
  return out;
}

}  // namespace

extern "C" {

HBLUETOOTH_RADIO_FIND WINAPI BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* params, HANDLE* radio) {
  if (!params || !radio) return fail(ERROR_INVALID_PARAMETER, nullptr);
  if (params->dwSize != sizeof(BLUETOOTH_FIND_RADIO_PARAMS)) return fail(ERROR_REVOKED, nullptr);
  try {
    auto f = std::make_shared<RadioFind>();
    for (const auto& r : visible_radios()) f->radios.push_back(r.id);
    if (f->radios.empty()) return fail(ERROR_NO_MORE_ITEMS, nullptr);
    *radio = open_radio(f->radios[f->next++]);
    SetLastError(ERROR_SUCCESS);
    return remember(finds().radios, std::move(f));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BluetoothFindFirstRadio exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, nullptr);
  }
}

BOOL WINAPI BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND find, HANDLE* radio) {
  if (!radio) return fail(ERROR_INVALID_PARAMETER);
  auto f = lookup(finds().radios, find);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  if (f->next >= f->radios.size()) return fail(ERROR_NO_MORE_ITEMS);
  *radio = open_radio(f->radios[f->next++]);
  return TRUE;
}

BOOL WINAPI BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND find) { return forget(finds().radios, find); }

DWORD WINAPI BluetoothGetRadioInfo(HANDLE radio, PBLUETOOTH_RADIO_INFO info) {
  auto h = handle_get_as<RadioHandle>(radio);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!info) return ERROR_INVALID_PARAMETER;
  if (info->dwSize != sizeof(BLUETOOTH_RADIO_INFO)) return ERROR_REVOKED;
  try {
    auto r = radios::find(machine::db(), h->id);
    if (!r || !r->device_running) return ERROR_DEVICE_NOT_CONNECTED;
    Json::Value facts = machine::meta_json("image.radios")["bluetooth"];
    std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, sizeof *info - sizeof(DWORD));
    info->address.ullLong = r->address;
    put_name(info->szName, r->name);
    for (const auto& f : facts)
      if (text::iequals(text::from_utf8(f["device"].asString()), r->device)) {
        info->ulClassofDevice = f["class"].asUInt();
        info->lmpSubversion = static_cast<USHORT>(f["subversion"].asUInt());
        info->manufacturer = static_cast<USHORT>(f["manufacturer"].asUInt());
      }
    return ERROR_SUCCESS;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BluetoothGetRadioInfo exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

HBLUETOOTH_DEVICE_FIND WINAPI BluetoothFindFirstDevice(const BLUETOOTH_DEVICE_SEARCH_PARAMS* params,
                                                       BLUETOOTH_DEVICE_INFO* info) {
  if (!params || !info || params->dwSize != sizeof(BLUETOOTH_DEVICE_SEARCH_PARAMS) || params->cTimeoutMultiplier > 48)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  if (info->dwSize != sizeof(BLUETOOTH_DEVICE_INFO)) return fail(ERROR_REVOKED, nullptr);
  std::shared_ptr<RadioHandle> only;
  if (params->hRadio && !(only = handle_get_as<RadioHandle>(params->hRadio))) return fail(ERROR_INVALID_HANDLE, nullptr);
  try {
    auto& c = machine::db();
    bool working = false;
    for (const auto& r : visible_radios())
      if (!only || r.id == only->id) working = working || r.working();
    if (only && !radios::find(c, only->id)) return fail(ERROR_INVALID_HANDLE, nullptr);
    auto f = std::make_shared<DeviceFind>();
    // The machine's remote devices all belong to its Bluetooth radio.
    for (auto& d : radios::bt_devices(c)) {
      bool match = (d.paired && (params->fReturnAuthenticated || params->fReturnRemembered)) ||
                   (d.connected && params->fReturnConnected) ||
                   (!d.paired && params->fReturnUnknown && params->fIssueInquiry && working);
      if (match) f->devices.push_back(std::move(d));
    }
    if (f->devices.empty()) return fail(ERROR_NO_MORE_ITEMS, nullptr);
    fill(f->devices[f->next++], info);
    SetLastError(ERROR_SUCCESS);
    return remember(finds().devices, std::move(f));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BluetoothFindFirstDevice exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, nullptr);
  }
}

BOOL WINAPI BluetoothFindNextDevice(HBLUETOOTH_DEVICE_FIND find, BLUETOOTH_DEVICE_INFO* info) {
  auto f = lookup(finds().devices, find);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  if (info->dwSize != sizeof(BLUETOOTH_DEVICE_INFO)) return fail(ERROR_REVOKED);
  if (f->next >= f->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill(f->devices[f->next++], info);
  return TRUE;
}

BOOL WINAPI BluetoothFindDeviceClose(HBLUETOOTH_DEVICE_FIND find) { return forget(finds().devices, find); }

}  // extern "C"
