// The keyboard backlight and the vendor interfaces that reach it. A laptop maker exposes
// its keyboard backlight through one of three interfaces, each of which the machine may
// have without a backlight behind it:
//   "atk"    the WMI class AsusAtkWmi_WMNB (ROOT\WMI), levels 0 to 3
//   "pmdrv"  the power-management driver's device \\.\IBMPmDrv, levels 0 to 2
//   "bfn"    the WMI classes BFn and BDat (ROOT\WMI): either levels 0 to max_level, or,
//            with max_level 0, one brightness-state bit of mask (0x0001 off, 0x0010,
//            0x0020, 0x0040, 0x0080, 0x0100)
// Table keyboard_backlight holds which interface drives the backlight and its level in
// that interface's own terms; a change logs "backlight.level" (path = the interface,
// detail = the new level).
//
// Image: "keyboard_backlight": {"interfaces": ["atk", ...], "backend": "atk" (absent: no
// backlight), "level", "max_level", "mask", "bytes_max" (the MAX qualifier of
// BDat.Bytes), "carried": [b26, b27, b28, b31] (bytes of the BFn state that a write
// must hand back)}.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::backlight {

class backlight_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::vector<std::string> interfaces;
  std::string backend;  // empty: no keyboard backlight
  uint32_t max_level = 0;
  uint32_t mask = 0;
  int32_t bytes_max = 4096;
  uint8_t carried[4] = {0, 0, 0, 0};
  bool has(const std::string& interface) const;
  // Highest level of the backend (the brightest state bit for a BFn mask).
  uint32_t top() const;
  bool valid_level(uint32_t level) const;
  // Percent of full brightness for a level.
  uint32_t percent(uint32_t level) const;
};

Config config();
// Level of the backlight; 0 when there is none.
uint32_t level(Connection& c);
// Throws backlight_error when there is no backlight or the level does not fit it.
void set_level(uint32_t level);
// Inside the caller's transaction; same checks.
void set_level(Connection& c, uint32_t level);

void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::backlight
