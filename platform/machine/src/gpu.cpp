/*
 * Stores display adapters on top of the device table. Each adapter is a device row plus a
 * display_adapters row holding its LUID and memory figures, and per-process usage lives in
 * gpu_process_usage. add creates the device through add_device, allocates a LUID and writes the
 * figures; set_figures uses apply to merge partial JSON into a stored Adapter. Reads go through
 * kSelect and adapter_row, keyed by the upper-cased instance id. Adapters flagged arrive_on_list
 * are added absent and become present, with arrival events, when list_size_answered runs.
 */
#include "kq/machine/gpu.h"

#include <stdexcept>

#include "kq/machine/devices.h"
#include "kq/machine/json_text.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine::gpu {

namespace {

constexpr wchar_t kDisplayClass[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";

Json::Value segments_json(const std::vector<Segment>& segments) {
  Json::Value out(Json::arrayValue);
  for (const auto& s : segments) {
    Json::Value j;
    j["size"] = Json::UInt64(s.size);
    j["aperture"] = s.aperture;
    out.append(j);
  }
  return out;
}

// A null list gives no segments. A missing size reads as 0 and a missing aperture as false.
std::vector<Segment> segments_of(const Json::Value& list) {
  if (!list.isNull() && !list.isArray()) throw std::runtime_error("display adapter segments must be a list");
  std::vector<Segment> out;
  for (const auto& s : list) out.push_back(Segment{s.get("size", 0).asUInt64(), s.get("aperture", false).asBool()});
  return out;
}

Json::Value numbers_json(const std::vector<uint64_t>& numbers) {
  Json::Value out(Json::arrayValue);
  for (uint64_t n : numbers) out.append(Json::UInt64(n));
  return out;
}

std::vector<uint64_t> numbers_of(const Json::Value& list) {
  std::vector<uint64_t> out;
  for (const auto& n : list) out.push_back(n.asUInt64());
  return out;
}

// Column 9 is true only when the device is present, not disabled, and has an enabled interface of
// the class named here. The left join keeps adapters without such an interface, giving them an
// empty interface path and present false.
constexpr const char* kSelect =
    "SELECT a.instance_id, a.luid, a.software, a.nodes, a.segments, a.dedicated_video, a.dedicated_system, "
    "a.shared_system, a.arrive_on_list, d.present AND NOT d.disabled AND COALESCE(i.enabled, 0), COALESCE(i.path, '') "
    "FROM display_adapters a JOIN devices d ON d.uinstance = a.uinstance "
    "LEFT JOIN device_interfaces i ON i.device = a.uinstance AND i.class_guid = '{1ca05180-a699-450a-9a0c-de4fbe3ddd89}' ";

// The column order must match kSelect. Unsigned figures are stored as signed 64-bit integers and
// cast back, which round-trips their bits.
Adapter adapter_row(Statement& s) {
  Adapter a;
  a.instance_id = text::from_utf8(s.text(0));
  a.luid = s.int64(1);
  a.software = s.int64(2) != 0;
  a.nodes = static_cast<uint32_t>(s.int64(3));
  a.segments = segments_of(parse_json_text(s.text(4)));
  a.dedicated_video = static_cast<uint64_t>(s.int64(5));
  a.dedicated_system = static_cast<uint64_t>(s.int64(6));
  a.shared_system = static_cast<uint64_t>(s.int64(7));
  a.arrive_on_list = s.int64(8) != 0;
  a.present = s.int64(9) != 0;
  a.interface_path = text::from_utf8(s.text(10));
  return a;
}

// Binds arg only when it is non-empty; list passes none.
std::vector<Adapter> select(Connection& c, const char* sql, const std::string& arg = {}) {
  auto& s = c.prepare(sql);
  if (!arg.empty()) s.bind(1, arg);
  std::vector<Adapter> out;
  while (s.step()) out.push_back(adapter_row(s));
  s.reset();
  return out;
}

// The upper-cased instance id, which is the key the adapter tables use.
std::string key(std::wstring_view instance_id) { return text::to_utf8(text::upper(instance_id)); }

void write_figures(Connection& c, const std::string& uinstance, const Adapter& a) {
  c.prepare(
       "UPDATE display_adapters SET luid=?2, software=?3, nodes=?4, segments=?5, dedicated_video=?6, "
       "dedicated_system=?7, shared_system=?8 WHERE uinstance=?1")
      .bind(1, uinstance)
      .bind(2, a.luid)
      .bind(3, a.software ? 1 : 0)
      .bind(4, static_cast<int64_t>(a.nodes))
      .bind(5, json_text(segments_json(a.segments)))
      .bind(6, static_cast<int64_t>(a.dedicated_video))
      .bind(7, static_cast<int64_t>(a.dedicated_system))
      .bind(8, static_cast<int64_t>(a.shared_system))
      .exec();
}

// Only fields present in f change; the rest of a keeps its value.
void apply(Adapter& a, const Json::Value& f) {
  if (f.isMember("luid")) a.luid = f["luid"].asInt64();
  if (f.isMember("software")) a.software = f["software"].asBool();
  if (f.isMember("nodes")) a.nodes = f["nodes"].asUInt();
  if (f.isMember("segments")) a.segments = segments_of(f["segments"]);
  if (f.isMember("dedicated_video")) a.dedicated_video = f["dedicated_video"].asUInt64();
  if (f.isMember("dedicated_system")) a.dedicated_system = f["dedicated_system"].asUInt64();
  if (f.isMember("shared_system")) a.shared_system = f["shared_system"].asUInt64();
}

}  // namespace

std::vector<Adapter> list(Connection& c) {
  // The statement text is built once per process and then reused.
  static const std::string sql = std::string(kSelect) + "ORDER BY d.ord";
  return select(c, sql.c_str());
}

std::optional<Adapter> find_by_interface(Connection& c, std::wstring_view interface_path) {
  // Interface paths are compared without case.
  static const std::string sql = std::string(kSelect) + "WHERE i.path = ?1 COLLATE NOCASE";
  auto found = select(c, sql.c_str(), text::to_utf8(interface_path));
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<Adapter> find_by_luid(Connection& c, int64_t luid) {
  static const std::string sql = std::string(kSelect) + "WHERE a.luid = ?1";
  auto& s = c.prepare(sql.c_str());
  s.bind(1, luid);
  std::optional<Adapter> out;
  if (s.step()) out = adapter_row(s);
  s.reset();
  return out;
}

std::optional<Adapter> find(Connection& c, std::wstring_view name) {
  static const std::string sql = std::string(kSelect) + "WHERE a.uinstance = ?1";
  // Tries, in order, the instance id, the interface path, then a 1-based position in list order.
  // So "2" names the second adapter by device ord, unless some adapter's id or path is "2".
  if (auto found = select(c, sql.c_str(), key(name)); !found.empty()) return found.front();
  if (auto a = find_by_interface(c, name)) return a;
  std::vector<Adapter> all = list(c);
  if (!name.empty() && name.find_first_not_of(L"0123456789") == std::wstring_view::npos) {
    size_t n = std::stoul(std::wstring(name));
    if (n >= 1 && n <= all.size()) return all[n - 1];
  }
  return std::nullopt;
}

void add(Connection& c, const Json::Value& adapter) {
  Json::Value device = adapter["device"];
  if (!device.isObject() || !device.isMember("instance_id"))
    throw std::runtime_error("a display adapter needs a device with an instance_id");
  if (!device.isMember("class_guid")) device["class_guid"] = text::to_utf8(kDisplayClass);
  bool listed = false;
  // Interface entries may be strings or objects. The adapter interface class is appended only when
  // no entry already names it, so it is never listed twice.
  for (const auto& i : device["interfaces"])
    listed = listed || normalize_guid(text::from_utf8(i.isObject() ? i["class_guid"].asString() : i.asString())) ==
                           kInterfaceClass;
  if (!listed) device["interfaces"].append(text::to_utf8(kInterfaceClass));
  const bool arrives = adapter.get("arrive_on_list", false).asBool();
  // An adapter that arrives on listing starts absent, so add_device logs no arrival for it yet.
  if (arrives) device["present"] = false;
  const std::wstring id = text::from_utf8(device["instance_id"].asString());
  add_device(c, device);

  // LUIDs are unique among the adapters; the image may choose them.
  int64_t luid = adapter.get("luid", 0).asInt64();
  if (!luid) {
    // Without a chosen LUID, the adapter takes one more than the largest stored; the first such
    // adapter in an empty table gets 0x10001.
    auto& s = c.prepare("SELECT COALESCE(MAX(luid), 0x10000) + 1 FROM display_adapters");
    s.step();
    luid = s.int64(0);
    s.reset();
  }
  c.prepare("INSERT INTO display_adapters(uinstance, instance_id, luid, arrive_on_list) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, key(id))
      .bind(2, text::to_utf8(id))
      .bind(3, luid)
      .bind(4, arrives ? 1 : 0)
      .exec();
  Adapter a;
  a.luid = luid;
  // apply may set luid from the adapter's own luid field, which is 0 when none was chosen. luid is
  // set again afterwards so the allocated value is kept.
  apply(a, adapter);
  a.luid = luid;
  write_figures(c, key(id), a);
}

void set_figures(Connection& c, std::wstring_view instance_id, const Json::Value& figures) {
  // find accepts any name form it supports, so the row is rewritten under the instance id that
  // find returns.
  auto found = find(c, instance_id);
  if (!found) throw std::runtime_error("no display adapter " + text::to_utf8(instance_id));
  Adapter a = *found;
  apply(a, figures);
  write_figures(c, key(a.instance_id), a);
  log_change(c, "gpu.adapter", text::to_utf8(a.instance_id));
}

ProcessUsage usage(Connection& c, std::wstring_view instance_id, int64_t pid, int64_t start) {
  auto& s = c.prepare(
      "SELECT running, committed, system_memory FROM gpu_process_usage WHERE uinstance=?1 AND pid=?2 AND start=?3");
  s.bind(1, key(instance_id)).bind(2, pid).bind(3, start);
  ProcessUsage u;
  // With no stored row, the result stays default-constructed.
  if (s.step()) {
    u.running = numbers_of(parse_json_text(s.text(0)));
    u.committed = numbers_of(parse_json_text(s.text(1)));
    u.system_memory = static_cast<uint64_t>(s.int64(2));
  }
  s.reset();
  return u;
}

void set_usage(Connection& c, std::wstring_view instance_id, int64_t pid, int64_t start, const ProcessUsage& u) {
  // INSERT OR REPLACE overwrites a conflicting row instead of failing.
  c.prepare(
       "INSERT OR REPLACE INTO gpu_process_usage(uinstance, pid, start, running, committed, system_memory) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, key(instance_id))
      .bind(2, pid)
      .bind(3, start)
      .bind(4, json_text(numbers_json(u.running)))
      .bind(5, json_text(numbers_json(u.committed)))
      .bind(6, static_cast<int64_t>(u.system_memory))
      .exec();
}

void list_size_answered(Connection& c) {
  // The candidate ids are read outside the transaction, so the update re-checks the flag and skips
  // adapters another caller already cleared. Each adapter is therefore marked present and logged
  // once.
  auto& s = c.prepare("SELECT instance_id FROM display_adapters WHERE arrive_on_list=1");
  std::vector<std::string> arriving;
  while (s.step()) arriving.push_back(s.text(0));
  s.reset();
  if (arriving.empty()) return;
  Transaction t(c);
  for (const auto& id : arriving) {
    const std::string k = key(text::from_utf8(id));
    if (!c.prepare("UPDATE display_adapters SET arrive_on_list=0 WHERE uinstance=?1 AND arrive_on_list=1").bind(1, k).exec())
      continue;
    c.prepare("UPDATE devices SET present=1 WHERE uinstance=?1").bind(1, k).exec();
    log_device_change(c, text::from_utf8(id), true);
  }
  t.commit();
}

Json::Value to_json(const Adapter& a) {
  Json::Value j;
  j["instance_id"] = text::to_utf8(a.instance_id);
  j["interface"] = text::to_utf8(a.interface_path);
  j["present"] = a.present;
  j["luid"] = Json::Int64(a.luid);
  j["software"] = a.software;
  j["nodes"] = a.nodes;
  j["segments"] = segments_json(a.segments);
  j["dedicated_video"] = Json::UInt64(a.dedicated_video);
  j["dedicated_system"] = Json::UInt64(a.dedicated_system);
  j["shared_system"] = Json::UInt64(a.shared_system);
  // arrive_on_list is written only when set; otherwise the field is absent rather than false.
  if (a.arrive_on_list) j["arrive_on_list"] = true;
  return j;
}

Json::Value to_json(const ProcessUsage& u) {
  Json::Value j;
  j["running"] = numbers_json(u.running);
  j["committed"] = numbers_json(u.committed);
  j["system_memory"] = Json::UInt64(u.system_memory);
  return j;
}

// Missing fields read as empty lists and 0.
ProcessUsage usage_of(const Json::Value& j) {
  return ProcessUsage{numbers_of(j["running"]), numbers_of(j["committed"]), j["system_memory"].asUInt64()};
}

void populate(Connection& c, const Json::Value& image) {
  for (const auto& a : image["display_adapters"]) add(c, a);
}

}  // namespace kq::machine::gpu
