// Battery devices: the battery class driver's IOCTLs on the interface paths of the
// machine's battery slots (kq/machine/batteries.h), answered from the simulated or host
// readings at the time of each call.
#include <batclass.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices_io.h"
#include "kq/machine/batteries.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/text.h"

namespace batteries = kq::machine::batteries;
namespace power = kq::machine::power;

static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12);
static_assert(sizeof(BATTERY_INFORMATION) == 36);
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20);
static_assert(sizeof(BATTERY_STATUS) == 16);

namespace kq::win32 {

namespace {

bool grants_read(DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA)) != 0; }
bool grants_write(DWORD a) { return (a & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA)) != 0; }

// Re-checks `ready` after each device or power change of the machine until it holds or
// `ms` (INFINITE allowed) have passed; the answer of the last check. A host source's
// changes are announced while the wait lasts.
template <class Ready>
bool wait_for(DWORD ms, Ready ready) {
  if (ready()) return true;
  if (ms == 0) return false;
  struct Watch {
    power::HostPowerWatch host;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    uint64_t id = kq::machine::ChangeFeed::subscribe([e = event](const kq::machine::Change& ch) {
      if (ch.kind.rfind("device.", 0) == 0 || ch.kind.rfind("power.", 0) == 0) SetEvent(e);
    });
    ~Watch() {
      kq::machine::ChangeFeed::unsubscribe(id);
      CloseHandle(event);
    }
  } watch;
  ULONGLONG start = GetTickCount64();
  for (;;) {
    if (ready()) return true;
    DWORD left = INFINITE;
    if (ms != INFINITE) {
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= ms) return false;
      left = static_cast<DWORD>(ms - spent);
    }
    if (WaitForSingleObject(watch.event, left) == WAIT_FAILED) return ready();
  }
}

template <class T>
bool put(const T& value, void* out, DWORD out_size, DWORD* returned) {
  if (!out || out_size < sizeof(T)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, &value, sizeof(T));
  *returned = sizeof(T);
  return true;
}

// A string answer: WCHARs without a terminator in the count (one follows when it fits).
bool put_ioctl_text(const std::string& utf8, void* out, DWORD out_size, DWORD* returned) {
  std::wstring w = kq::text::from_utf8(utf8);
  DWORD bytes = static_cast<DWORD>(w.size() * sizeof(WCHAR));
  if (out_size < bytes || (bytes && !out)) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (bytes) std::memcpy(out, w.data(), bytes);
  if (out && out_size >= bytes + sizeof(WCHAR)) static_cast<WCHAR*>(out)[w.size()] = 0;
  *returned = bytes;
  return true;
}

// Seconds the battery lasts at a drain of -at_rate mW, or at its own drain when at_rate
// is 0 and it discharges; unknown otherwise (charging rates have no run time).
DWORD estimated_time(const power::Battery& b, bool ac, LONG at_rate) {
  int64_t drain = 0;
  if (at_rate < 0)
    drain = -static_cast<int64_t>(at_rate);
  else if (at_rate == 0 && (power::Readings::flags(b, ac) & power::kDischarging) && b.rate < 0)
    drain = -int64_t{b.rate};
  if (!drain) return BATTERY_UNKNOWN_TIME;
  return static_cast<DWORD>(std::min<int64_t>(int64_t{b.remaining_capacity} * 3600 / drain, BATTERY_UNKNOWN_TIME - 1));
}

BATTERY_STATUS status_of(const power::Battery& b, bool ac) {
  BATTERY_STATUS s{};
  s.PowerState = power::Readings::flags(b, ac);
  s.Capacity = b.remaining_capacity;
  s.Voltage = b.voltage ? b.voltage : BATTERY_UNKNOWN_VOLTAGE;
  s.Rate = b.rate;
  return s;
}

class BatteryDevice : public DeviceObject {
 public:
  BatteryDevice(int slot, DWORD access) : slot_(slot), access_(access) {}

  bool ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    *returned = 0;
    try {
      switch (code) {
        case IOCTL_BATTERY_QUERY_TAG:
        case IOCTL_BATTERY_QUERY_INFORMATION:
        case IOCTL_BATTERY_QUERY_STATUS:
          if (!grants_read(access_)) return fail(ERROR_ACCESS_DENIED);
          break;
        case IOCTL_BATTERY_SET_INFORMATION:
          if (!grants_write(access_)) return fail(ERROR_ACCESS_DENIED);
          break;
        default:
          return fail(ERROR_INVALID_FUNCTION);
      }
      if (code == IOCTL_BATTERY_QUERY_TAG) return query_tag(in, in_size, out, out_size, returned);
      if (code == IOCTL_BATTERY_QUERY_STATUS) return query_status(in, in_size, out, out_size, returned);
      if (code == IOCTL_BATTERY_QUERY_INFORMATION) return query_information(in, in_size, out, out_size, returned);
      // Charge control: the tag is checked, but the batteries support none of it.
      ULONG tag = 0;
      if (!in || in_size < sizeof tag) return fail(ERROR_INVALID_USER_BUFFER);
      std::memcpy(&tag, in, sizeof tag);
      auto snap = batteries::snapshot();
      if (!current(snap, tag)) return fail(ERROR_FILE_NOT_FOUND);
      return fail(ERROR_NOT_SUPPORTED);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "DeviceIoControl exception: %s\n", e.what());
      return fail(ERROR_GEN_FAILURE);
    }
  }

 private:
  // The slot's battery when the tag is still the slot's.
  const batteries::Slot* current(const batteries::Snapshot& snap, ULONG tag) const {
    const batteries::Slot* s = snap.find(slot_);
    return s && s->tag != BATTERY_TAG_INVALID && s->tag == tag ? s : nullptr;
  }

  bool query_tag(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    ULONG wait = 0;
    if (!in || in_size != sizeof wait || !out || out_size < sizeof(ULONG)) return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(&wait, in, sizeof wait);
    ULONG tag = BATTERY_TAG_INVALID;
    bool found = wait_for(wait, [&] {
      auto snap = batteries::snapshot();
      const batteries::Slot* s = snap.find(slot_);
      tag = s ? s->tag : BATTERY_TAG_INVALID;
      return tag != BATTERY_TAG_INVALID;
    });
    if (!found) return fail(ERROR_FILE_NOT_FOUND);
    return put(tag, out, out_size, returned);
  }

  bool query_status(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    BATTERY_WAIT_STATUS w{};
    if (!in || in_size != sizeof w || !out || out_size < sizeof(BATTERY_STATUS)) return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(&w, in, sizeof w);
    BATTERY_STATUS st{};
    bool stale = false;
    wait_for(w.Timeout, [&] {
      auto snap = batteries::snapshot();
      const batteries::Slot* s = current(snap, w.BatteryTag);
      if (!s) return stale = true;
      st = status_of(s->battery, snap.ac_online);
      return st.PowerState != w.PowerState || st.Capacity < w.LowCapacity || st.Capacity > w.HighCapacity;
    });
    if (stale) return fail(ERROR_FILE_NOT_FOUND);
    return put(st, out, out_size, returned);
  }

  bool query_information(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    BATTERY_QUERY_INFORMATION q{};
    if (!in || in_size != sizeof q) return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(&q, in, sizeof q);
    auto snap = batteries::snapshot();
    const batteries::Slot* s = current(snap, q.BatteryTag);
    if (!s) return fail(ERROR_FILE_NOT_FOUND);
    const power::Battery& b = s->battery;
    switch (q.InformationLevel) {
      case BatteryInformation: {
        BATTERY_INFORMATION i{};
        i.Capabilities = BATTERY_SYSTEM_BATTERY;
        i.Technology = 1;  // rechargeable
        std::memcpy(i.Chemistry, b.chemistry.data(), std::min<size_t>(b.chemistry.size(), sizeof i.Chemistry));
        i.DesignedCapacity = b.designed_capacity;
        i.FullChargedCapacity = b.full_capacity;
        i.DefaultAlert1 = b.alert_low;
        i.DefaultAlert2 = b.alert_warning;
        i.CycleCount = b.cycle_count;
        return put(i, out, out_size, returned);
      }
      case BatteryGranularityInformation:
        return put(BATTERY_REPORTING_SCALE{1, b.full_capacity}, out, out_size, returned);
      case BatteryEstimatedTime:
        return put(estimated_time(b, snap.ac_online, q.AtRate), out, out_size, returned);
      case BatteryDeviceName:
        return put_ioctl_text(b.name, out, out_size, returned);
      case BatteryManufactureName:
        return put_ioctl_text(b.manufacturer, out, out_size, returned);
      case BatteryUniqueID:
        return put_ioctl_text(b.unique_id, out, out_size, returned);
      case BatterySerialNumber:
        return put_ioctl_text(b.serial, out, out_size, returned);
      case BatteryTemperature:
      case BatteryManufactureDate:
        // The control-method battery has no thermometer and no date.
        return fail(ERROR_INVALID_FUNCTION);
      default:
        return fail(ERROR_INVALID_PARAMETER);
    }
  }

  const int slot_;
  const DWORD access_;
};

std::shared_ptr<DeviceObject> resolve(const std::wstring& path, DWORD access, DWORD) {
  int slot = batteries::slot_of_path(path);
  if (!slot) return nullptr;
  try {
    auto snap = batteries::snapshot();
    const batteries::Slot* s = snap.find(slot);
    if (!s || !s->battery.present) return fail(ERROR_FILE_NOT_FOUND, nullptr);
    return std::make_shared<BatteryDevice>(slot, access);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateFileW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, nullptr);
  }
}

const bool g_registered = [] {
  register_device_resolver(resolve);
  return true;
}();

}  // namespace

}  // namespace kq::win32
