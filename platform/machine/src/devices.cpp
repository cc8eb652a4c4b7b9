/*
 * Keeps the machine's device table, its device interfaces and their registry keys in step.
 * populate_devices first writes the setup-class keys from an image, then passes each image device
 * to add_device. add_device writes the device's Enum key (and a driver key when asked), inserts
 * the device and interface rows, and logs an arrival for present devices. Lookups read rows back
 * through device_row and match instance ids by their upper-cased form, so case is ignored. GUID
 * text goes through normalize_guid before it is stored or used as a key.
 */
#include "kq/machine/devices.h"

#include <cwctype>
#include <stdexcept>

#include "kq/machine/hive.h"
#include "kq/machine/image_loader.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

std::wstring w(const Json::Value& v) { return text::from_utf8(v.asString()); }

// Expects the columns in the order ord, instance_id, class_guid, present, disabled, problem, which
// is how both device queries select them.
DeviceInfo device_row(Statement& s) {
  DeviceInfo d;
  d.ord = s.int64(0);
  d.instance_id = text::from_utf8(s.text(1));
  d.class_guid = text::from_utf8(s.text(2));
  d.present = s.int64(3) != 0;
  d.disabled = s.int64(4) != 0;
  d.problem = static_cast<uint32_t>(s.int64(5));
  return d;
}

// The next free driver number of a setup class ("0000", "0001", ...).
std::wstring next_driver_key(Connection& c, const std::wstring& class_guid) {
  auto key = hive::open(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + class_guid);
  unsigned n = 0;
  if (key) {
    for (const auto& name : hive::subkeys(c, key->id)) {
      // Only four-character names that start with a digit count. With subkeys 0000, 0003 and
      // Properties the result is 0004, and a missing class key gives 0000.
      if (name.size() == 4 && std::iswdigit(name[0])) n = std::max(n, static_cast<unsigned>(std::stoul(name) + 1));
    }
  }
  wchar_t buf[8];
  swprintf(buf, 8, L"%04u", n);
  return buf;
}

// Wraps a JSON list as a typed REG_MULTI_SZ value for apply_registry.
Json::Value strings(const Json::Value& list) {
  Json::Value v(Json::objectValue);
  v["type"] = "REG_MULTI_SZ";
  v["data"] = list;
  return v;
}

}  // namespace

std::wstring normalize_guid(std::wstring_view t) {
  // A bare 36-character GUID is retried with braces added, so both spellings give the same result.
  if (t.size() == 36) return normalize_guid(L"{" + std::wstring(t) + L"}");
  if (t.size() != 38 || t.front() != L'{' || t.back() != L'}') return {};
  std::wstring out(t);
  // Inside the braces, indexes 9, 14, 19 and 24 must be dashes and every other index a hex digit.
  // Any mismatch or wrong length gives an empty string, which callers treat as invalid. Hex digits
  // are lower-cased, so upper- and lower-case input normalize alike.
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? out[i] != L'-' : !std::iswxdigit(out[i])) return {};
    out[i] = static_cast<wchar_t>(std::towlower(out[i]));
  }
  return out;
}

std::wstring device_key_path(std::wstring_view instance_id) {
  return L"SYSTEM\\CurrentControlSet\\Enum\\" + std::wstring(instance_id);
}

std::wstring device_interface_path(std::wstring_view instance_id, std::wstring_view class_guid,
                                   std::wstring_view reference) {
  // Lower-cases the instance id and turns its backslashes into '#'. For example, ROOT\X\0000 with
  // class {g} and reference r becomes \\?\root#x#0000#{g}\r.
  std::wstring id = text::lower(instance_id);
  for (auto& ch : id)
    if (ch == L'\\') ch = L'#';
  std::wstring path = L"\\\\?\\" + id + L"#" + normalize_guid(class_guid);
  if (!reference.empty()) path += L"\\" + std::wstring(reference);
  return path;
}

std::vector<DeviceInfo> list_devices(Connection& c) {
  std::vector<DeviceInfo> out;
  auto& s = c.prepare("SELECT ord, instance_id, class_guid, present, disabled, problem FROM devices ORDER BY ord");
  while (s.step()) out.push_back(device_row(s));
  s.reset();
  return out;
}

std::optional<DeviceInfo> find_device(Connection& c, std::wstring_view instance_id) {
  auto& s = c.prepare("SELECT ord, instance_id, class_guid, present, disabled, problem FROM devices WHERE uinstance=?1");
  // The uinstance column holds the upper-cased instance id, so this lookup ignores case.
  s.bind(1, text::to_utf8(text::upper(instance_id)));
  std::optional<DeviceInfo> out;
  if (s.step()) out = device_row(s);
  s.reset();
  return out;
}

std::vector<DeviceInterfaceInfo> list_device_interfaces(Connection& c, std::wstring_view class_guid) {
  std::vector<DeviceInterfaceInfo> out;
  auto& s = c.prepare(
      "SELECT i.id, i.class_guid, d.instance_id, i.reference, i.path, i.enabled FROM device_interfaces i "
      "JOIN devices d ON d.uinstance = i.device WHERE i.class_guid=?1 ORDER BY d.ord, i.id");
  // Rows come out in device order, then by interface id within a device.
  s.bind(1, text::to_utf8(normalize_guid(class_guid)));
  while (s.step()) {
    DeviceInterfaceInfo i;
    i.id = s.int64(0);
    i.class_guid = text::from_utf8(s.text(1));
    i.instance_id = text::from_utf8(s.text(2));
    i.reference = text::from_utf8(s.text(3));
    i.path = text::from_utf8(s.text(4));
    i.enabled = s.int64(5) != 0;
    out.push_back(std::move(i));
  }
  s.reset();
  return out;
}

void add_device(Connection& c, const Json::Value& d) {
  std::wstring id = w(d["instance_id"]);
  std::wstring guid = normalize_guid(w(d["class_guid"]));
  if (id.empty() || guid.empty()) throw std::runtime_error("image device needs an instance_id and a class_guid");
  // The setup class's name, as the class key gives it.
  std::wstring class_name = d.isMember("class") ? w(d["class"]) : std::wstring();
  if (class_name.empty()) {
    // With no explicit class name, the Class value of the class key is used instead;
    // populate_devices writes that key before any device is added.
    if (auto k = hive::open(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + guid))
      if (auto v = hive::get_value(c, k->id, L"Class")) class_name = hive::decode_string(v->data);
  }

  Json::Value values(Json::objectValue);
  // put copies an image field to its registry value name only when the image has that field, so
  // absent fields leave no value.
  auto put = [&](const char* name, const char* field) {
    if (d.isMember(field)) values[name] = d[field];
  };
  put("DeviceDesc", "description");
  put("FriendlyName", "friendly_name");
  put("Mfg", "manufacturer");
  put("Service", "service");
  put("LocationInformation", "location");
  if (d.isMember("hardware_ids")) values["HardwareID"] = strings(d["hardware_ids"]);
  if (d.isMember("compatible_ids")) values["CompatibleIDs"] = strings(d["compatible_ids"]);
  if (!class_name.empty()) values["Class"] = text::to_utf8(class_name);
  values["ClassGUID"] = text::to_utf8(guid);
  values["ConfigFlags"] = 0;
  Json::Value registry(Json::objectValue);
  if (d.isMember("driver")) {
    // The driver key number is taken before apply_registry runs, so it counts only class subkeys
    // already in the hive. The image's driver object becomes that key's contents.
    std::wstring driver = guid + L"\\" + next_driver_key(c, guid);
    values["Driver"] = text::to_utf8(driver);
    registry["HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + text::to_utf8(driver)] = d["driver"];
  }
  // Entries under values are applied last, so they override any value set above, ClassGUID and
  // Driver included.
  for (const auto& name : d["values"].getMemberNames()) values[name] = d["values"][name];
  registry["HKLM\\" + text::to_utf8(device_key_path(id))] = values;
  apply_registry(c, registry);

  // present defaults to true. A device added as absent logs no arrival here.
  bool present = d.get("present", true).asBool();
  c.prepare("INSERT INTO devices(instance_id, uinstance, class_guid, present, disabled, problem) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, text::to_utf8(id))
      .bind(2, text::to_utf8(text::upper(id)))
      .bind(3, text::to_utf8(guid))
      .bind(4, present ? 1 : 0)
      .bind(5, d.get("disabled", false).asBool() ? 1 : 0)
      .bind(6, d.get("problem", 0).asInt64())
      .exec();
  // Each interface entry is either a GUID string or an object with class_guid and an optional
  // reference. Its path is derived from the instance id, so lookups by path can find it.
  for (const auto& i : d["interfaces"]) {
    std::wstring iguid = normalize_guid(w(i.isObject() ? i["class_guid"] : i));
    std::wstring ref = i.isObject() ? w(i.get("reference", "")) : std::wstring();
    if (iguid.empty()) throw std::runtime_error("image device interface needs a class GUID");
    c.prepare("INSERT INTO device_interfaces(class_guid, device, reference, path) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, text::to_utf8(iguid))
        .bind(2, text::to_utf8(text::upper(id)))
        .bind(3, text::to_utf8(ref))
        .bind(4, text::to_utf8(device_interface_path(id, iguid, ref)))
        .exec();
  }
  if (present) log_device_change(c, id, true);
}

void log_interface_change(Connection& c, std::wstring_view instance_id, std::wstring_view class_guid,
                          std::wstring_view path, bool arrival) {
  // The detail text is the normalized class GUID, a space, then the path.
  log_change(c, arrival ? "device.arrival" : "device.removal", text::to_utf8(instance_id),
             text::to_utf8(normalize_guid(class_guid)) + " " + text::to_utf8(path));
}

void log_device_change(Connection& c, std::wstring_view instance_id, bool arrival) {
  // Logs each of the device's interfaces in id order, then the device itself. The rows are
  // gathered and the statement reset first, so the nested logging calls run with no half-read
  // query.
  auto& s = c.prepare("SELECT class_guid, path FROM device_interfaces WHERE device=?1 ORDER BY id");
  s.bind(1, text::to_utf8(text::upper(instance_id)));
  std::vector<std::pair<std::string, std::string>> interfaces;
  while (s.step()) interfaces.emplace_back(s.text(0), s.text(1));
  s.reset();
  for (const auto& [guid, path] : interfaces)
    log_interface_change(c, instance_id, text::from_utf8(guid), text::from_utf8(path), arrival);
  log_change(c, arrival ? "device.arrival" : "device.removal", text::to_utf8(instance_id));
}

void populate_devices(Connection& c, const Json::Value& image) {
  const Json::Value& classes = image["device_classes"];
  Json::Value registry(Json::objectValue);
  // All class keys are written in one apply_registry call before any device is added, because
  // add_device reads their Class value when a device gives no class name.
  for (const auto& g : classes.getMemberNames()) {
    std::wstring guid = normalize_guid(text::from_utf8(g));
    if (guid.empty()) throw std::runtime_error("image device class is not a GUID: " + g);
    Json::Value v(Json::objectValue);
    v["Class"] = classes[g]["name"];
    if (classes[g].isMember("description")) v["@"] = classes[g]["description"];
    registry["HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + text::to_utf8(guid)] = v;
  }
  apply_registry(c, registry);
  for (const auto& d : image["devices"]) add_device(c, d);
}

}  // namespace kq::machine
