#include "kq/machine/backlight.h"

#include <algorithm>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"

namespace kq::machine::backlight {

namespace {

constexpr uint32_t kBfnSteps[] = {0x0100, 0x0080, 0x0040, 0x0020};

bool single_bit(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

bool Config::has(const std::string& interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

uint32_t Config::top() const {
  if (backend == "atk") return 3;
  if (backend == "pmdrv") return 2;
  if (backend == "bfn") {
    if (max_level) return max_level;
    for (uint32_t b : kBfnSteps)
      if (mask & b) return b;
    return mask & 0x0010 ? 0x0010 : 0x0001;
  }
  return 0;
}

bool Config::valid_level(uint32_t level) const {
  if (backend.empty()) return false;
  if (backend == "bfn" && !max_level) return single_bit(level) && (mask & level);
  return level <= top();
}

uint32_t Config::percent(uint32_t level) const {
  if (backend == "bfn" && !max_level) {
    for (uint32_t i = 0; i < 4; ++i)
      if (level == kBfnSteps[i]) return 100 - 25 * i;
    return 0;
  }
  uint32_t t = top();
  return t ? level * 100 / t : 0;
}

namespace {

Config config_from(const Json::Value& j) {
  Config c;
  for (const auto& i : j["interfaces"]) c.interfaces.push_back(i.asString());
  c.backend = j.get("backend", "").asString();
  c.max_level = j.get("max_level", 0).asUInt();
  c.mask = j.get("mask", 0x01F1).asUInt();
  c.bytes_max = j.get("bytes_max", 4096).asInt();
  // Bytes of the BFn state that mean something to the firmware alone.
  static const uint8_t kCarried[4] = {0x01, 0x20, 0x00, 0x07};
  const Json::Value& carried = j["carried"];
  for (Json::ArrayIndex i = 0; i < 4; ++i)
    c.carried[i] = i < carried.size() ? static_cast<uint8_t>(carried[i].asUInt()) : kCarried[i];
  return c;
}

}  // namespace

Config config() { return config_from(meta_json("image.keyboard_backlight")); }

uint32_t level(Connection& c) {
  auto& s = c.prepare("SELECT level FROM keyboard_backlight WHERE id=1");
  uint32_t out = s.step() ? static_cast<uint32_t>(s.int64(0)) : 0;
  s.reset();
  return out;
}

void set_level(Connection& c, uint32_t lvl) {
  Config cfg = config();
  if (cfg.backend.empty()) throw backlight_error("the machine has no keyboard backlight");
  if (!cfg.valid_level(lvl)) throw backlight_error("level " + std::to_string(lvl) + " does not fit the backlight");
  if (level(c) == lvl) return;
  c.prepare("UPDATE keyboard_backlight SET level=?1 WHERE id=1").bind(1, lvl).exec();
  log_change(c, "backlight.level", cfg.backend, std::to_string(lvl));
}

void set_level(uint32_t lvl) {
  auto& c = db();
  Transaction t(c);
  set_level(c, lvl);
  t.commit();
  ChangeFeed::poke();
}

void populate(Connection& c, const Json::Value& image) {
  const Json::Value& section = image["keyboard_backlight"];
  if (!section.isObject()) return;
  set_meta(c, "image.keyboard_backlight", section.toStyledString());
  Config cfg = config_from(section);
  if (!cfg.backend.empty() && !cfg.has(cfg.backend))
    throw std::runtime_error("image keyboard backlight backend is not one of its interfaces: " + cfg.backend);
  uint32_t lvl = section.isMember("level") ? section["level"].asUInt() : cfg.top();
  if (!cfg.backend.empty() && !cfg.valid_level(lvl))
    throw std::runtime_error("image keyboard backlight level does not fit: " + std::to_string(lvl));
  c.prepare("INSERT OR REPLACE INTO keyboard_backlight(id, backend, level) VALUES(1, ?1, ?2)")
      .bind(1, cfg.backend)
      .bind(2, cfg.backend.empty() ? 0 : lvl)
      .exec();
}

}  // namespace kq::machine::backlight
