/*
 * Reads and writes device settings kept as registry values in the machine hive, and turns a device
 * on or off through its flags. Flags are 4-byte DWORD values that read as 0 when absent or
 * malformed. set_device_enabled edits one of the two flag sets, then recomputes the device's
 * disabled state from both. Only when that state changes does it update the devices row, the
 * device's interfaces and the radio and network layers.
 */
#include "kq/machine/device_control.h"

#include <cstring>

#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/radios.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

constexpr uint32_t kRegDword = 4;

uint32_t read_flags(Connection& c, const std::wstring& key_path, const wchar_t* name) {
  auto key = hive::open(c, hive::root(hive::kMachineRoot), key_path);
  if (!key) return 0;
  auto v = hive::get_value(c, key->id, name);
  // A missing key or value, another type, or fewer than 4 bytes all read as 0, the same as no
  // flags set; the first 4 bytes are taken in host byte order.
  if (!v || v->type != kRegDword || v->data.size() < 4) return 0;
  uint32_t d;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

void write_flags(Connection& c, const std::wstring& key_path, const wchar_t* name, uint32_t flags) {
  // Creates the key path if it is missing.
  hive::Key key = hive::create(c, hive::root(hive::kMachineRoot), key_path);
  hive::set_value(c, key, name, kRegDword, std::string(reinterpret_cast<const char*>(&flags), 4));
}

}  // namespace

std::optional<std::wstring> hklm_string(Connection& c, std::wstring_view key_path, std::wstring_view name) {
  auto key = hive::open_path(c, L"HKEY_LOCAL_MACHINE\\" + std::wstring(key_path));
  auto v = key ? hive::get_value(c, key->id, name) : std::nullopt;
  if (!v) return std::nullopt;
  std::wstring s = hive::decode_string(v->data);
  // Stored strings may carry their terminator: data decoding to "abc\0" yields "abc".
  if (auto nul = s.find(L'\0'); nul != std::wstring::npos) s.resize(nul);
  return s;
}

std::wstring device_profile_key_path(std::wstring_view instance_id) {
  return L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\0001\\System\\CurrentControlSet\\Enum\\" +
         std::wstring(instance_id);
}

std::wstring device_driver_key_path(Connection& c, std::wstring_view instance_id) {
  std::wstring driver = hklm_string(c, device_key_path(instance_id), L"Driver").value_or(L"");
  // Empty when the device has no Driver value or that value is empty.
  return driver.empty() ? std::wstring() : L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
}

bool device_running(Connection& c, std::wstring_view instance_id) {
  auto d = find_device(c, instance_id);
  return d && d->present && !d->disabled;
}

bool set_device_enabled(Connection& c, std::wstring_view instance_id, bool enable, DeviceScope scope) {
  auto device = find_device(c, instance_id);
  if (!device) throw std::runtime_error("no device " + text::to_utf8(instance_id));
  const std::wstring enum_key = device_key_path(device->instance_id);
  const std::wstring profile_key = device_profile_key_path(device->instance_id);
  if (scope == DeviceScope::global) {
    uint32_t f = read_flags(c, enum_key, L"ConfigFlags");
    uint32_t nf = enable ? f & ~kConfigFlagDisabled : f | kConfigFlagDisabled;
    if (nf != f) write_flags(c, enum_key, L"ConfigFlags", nf);
  } else {
    uint32_t f = read_flags(c, profile_key, L"CSConfigFlags");
    uint32_t nf = enable ? f & ~kCsConfigFlagDisabled : f | kCsConfigFlagDisabled;
    if (nf != f) write_flags(c, profile_key, L"CSConfigFlags", nf);
  }
  // Disabled if either flag says so: enabling globally while CSConfigFlags still disables leaves
  // disabled true, and the call returns false.
  bool disabled = (read_flags(c, enum_key, L"ConfigFlags") & kConfigFlagDisabled) != 0 ||
                  (read_flags(c, profile_key, L"CSConfigFlags") & kCsConfigFlagDisabled) != 0;
  if (disabled == device->disabled) return false;

  const std::string uinstance = text::to_utf8(text::upper(device->instance_id));
  c.prepare("UPDATE devices SET disabled=?2, problem=?3 WHERE uinstance=?1")
      .bind(1, uinstance)
      .bind(2, disabled ? 1 : 0)
      .bind(3, disabled ? kProblemDisabled : 0)
      .exec();
  // An absent device has its row updated, but its interfaces and its radio and network state are
  // left alone.
  if (!device->present) return true;
  // Each interface of the device comes or goes with it.
  auto& s = c.prepare("SELECT id, class_guid, path, enabled FROM device_interfaces WHERE device=?1 ORDER BY id");
  s.bind(1, uinstance);
  struct Iface {
    int64_t id;
    std::string guid, path;
    bool enabled;
  };
  std::vector<Iface> ifaces;
  while (s.step()) ifaces.push_back({s.int64(0), s.text(1), s.text(2), s.int64(3) != 0});
  s.reset();
  for (const auto& i : ifaces) {
    // Only interfaces not already in the new state are updated and logged.
    if (i.enabled == !disabled) continue;
    c.prepare("UPDATE device_interfaces SET enabled=?2 WHERE id=?1").bind(1, i.id).bind(2, disabled ? 0 : 1).exec();
    log_interface_change(c, device->instance_id, text::from_utf8(i.guid), text::from_utf8(i.path), !disabled);
  }
  radios::device_changed(c, device->instance_id, !disabled);
  network::device_changed(c, device->instance_id, !disabled);
  return true;
}

}  // namespace kq::machine
