// "kqmachine battery": the machine's batteries, and changes of the simulated one that
// reach the service as battery-percentage and power-status notifications.
#include <cstdio>
#include <ctime>
#include <string>

#include "commands.h"
#include "kq/machine/batteries.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace power = kq::machine::power;
namespace text = kq::text;

// Prints the verb's forms to stderr and returns exit code 2.
int usage() {
  std::fputs(
      "usage: kqmachine battery show | history\n"
      "       kqmachine battery set [--battery <n>] <field>=<value>...\n"
      "  charge=<percent>%|<mWh>  rate=<mW> (negative while discharging)  present=yes|no\n"
      "  full=<mWh>  design=<mWh>  voltage=<mV>\n",
      stderr);
  return 2;
}

// A whole number within [lo, hi], with an optional unit suffix.
bool parse_number(std::string s, const char* unit, long long lo, long long hi, long long* out) {
  // The unit is stripped only when the text is longer than it, so "2500mWh" becomes "2500" while a
  // bare "mWh" is kept and fails the digit check.
  std::string u = unit;
  if (!u.empty() && s.size() > u.size() && s.compare(s.size() - u.size(), u.size(), u) == 0) s.resize(s.size() - u.size());
  size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  // One leading '-' is allowed, but a lone "-" is rejected. The 12-character cap keeps stoll far
  // below overflow, and the range check then applies lo and hi.
  if (s.size() == start || s.size() > 12 || s.find_first_not_of("0123456789", start) != std::string::npos) return false;
  long long v = std::stoll(s);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits "name=value" at the first '=' and fills one member of ch. An unknown name, a missing '='
// or a value out of range returns false. A later field of the same name overwrites an earlier one.
bool parse_field(const std::string& arg, power::BatteryChange* ch) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
  long long v = 0;
  // The largest uint32_t, so every unsigned field survives the cast below.
  constexpr long long kMax = 0xFFFFFFFFll;
  if (name == "charge") {
    // "charge=80%" sets percent to 80 (0 to 100 allowed). "charge=42000mWh" or "charge=42000" sets
    // the remaining capacity instead.
    if (!value.empty() && value.back() == '%') {
      if (!parse_number(value.substr(0, value.size() - 1), "", 0, 100, &v)) return false;
      ch->percent = static_cast<uint32_t>(v);
      return true;
    }
    if (!parse_number(value, "mWh", 0, kMax, &v)) return false;
    ch->remaining_capacity = static_cast<uint32_t>(v);
  } else if (name == "rate") {
    // The range is symmetric, so the most negative int32_t is not accepted.
    if (!parse_number(value, "mW", -0x7FFFFFFFll, 0x7FFFFFFFll, &v)) return false;
    ch->rate = static_cast<int32_t>(v);
  } else if (name == "present") {
    if (value != "yes" && value != "no") return false;
    ch->present = value == "yes";
  } else if (name == "full") {
    if (!parse_number(value, "mWh", 0, kMax, &v)) return false;
    ch->full_capacity = static_cast<uint32_t>(v);
  } else if (name == "design") {
    if (!parse_number(value, "mWh", 0, kMax, &v)) return false;
    ch->designed_capacity = static_cast<uint32_t>(v);
  } else if (name == "voltage") {
    if (!parse_number(value, "mV", 0, kMax, &v)) return false;
    ch->voltage = static_cast<uint32_t>(v);
  } else {
    return false;
  }
  return true;
}

int show() {
  auto& c = kq::machine::db();
  power::Readings r = power::readings(c);
  std::printf("ac %s\n", r.ac_online ? "online" : "offline");
  if (r.batteries.empty()) std::printf("no battery\n");
  for (const auto& b : r.batteries) {
    uint32_t f = power::Readings::flags(b, r.ac_online);
    // Absence wins over the flags. Charging is tested before discharging, and "idle" means neither
    // flag is set.
    const char* state = !b.present ? "absent"
                        : f & power::kCharging ? "charging"
                        : f & power::kDischarging ? "discharging"
                                                  : "idle";
    // Rounds to the nearest percent: 2500 of 3000 mWh gives (250000 + 1500) / 3000 = 83. A full
    // capacity of 0 shows 0 instead of dividing by zero.
    unsigned pct = b.full_capacity ? static_cast<unsigned>((uint64_t{b.remaining_capacity} * 100 + b.full_capacity / 2) /
                                                           b.full_capacity)
                                   : 0;
    std::printf("battery %d %s (%s, serial %s, %s)\n", b.id, b.name.c_str(), b.manufacturer.c_str(), b.serial.c_str(),
                b.chemistry.c_str());
    std::printf("  state %s%s\n", state, f & power::kCritical ? " critical" : "");
    std::printf("  charge %u mWh of %u mWh (%u%%), design %u mWh\n", b.remaining_capacity, b.full_capacity, pct,
                b.designed_capacity);
    std::printf("  rate %d mW\n", b.rate);
    std::printf("  voltage %u mV, %u cycles\n", b.voltage, b.cycle_count);
  }
  return 0;
}

// The battery history the battery report is made from, oldest first, in UTC.
int history() {
  auto& c = kq::machine::db();
  kq::machine::Transaction t(c, false);
  for (const auto& s : kq::machine::batteries::history(c)) {
    // s.time counts 100-ns units since 1601 (FILETIME). The constant is that count at 1970, and
    // dividing by 10^7 gives whole Unix seconds; the fraction is dropped.
    time_t unix_time = static_cast<time_t>((s.time - 116444736000000000LL) / 10000000);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&unix_time));
    if (!s.present) {
      std::printf("%s battery %d absent, %s\n", when, s.battery, s.ac_online ? "ac" : "dc");
      continue;
    }
    std::printf("%s battery %d %s %u of %u mWh (design %u), rate %d mW, %u cycles\n", when, s.battery,
                s.ac_online ? "ac" : "dc", s.remaining, s.full, s.designed, s.rate, s.cycle_count);
  }
  return 0;
}

}  // namespace

// "set" addresses battery 1 unless "--battery n" (1 to 64) says otherwise. Every other argument
// must be a field. An unknown field prints an error and the usage.
int battery_command(const Args& args) {
  if (args.size() == 1 && args[0] == L"show") return show();
  if (args.size() == 1 && args[0] == L"history") return history();
  if (args.empty() || args[0] != L"set") return usage();
  int id = 1;
  power::BatteryChange ch;
  size_t fields = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = text::to_utf8(args[i]);
    long long v = 0;
    if (a == "--battery" && i + 1 < args.size()) {
      if (!parse_number(text::to_utf8(args[++i]), "", 1, 64, &v)) return usage();
      id = static_cast<int>(v);
    } else if (parse_field(a, &ch)) {
      ++fields;
    } else {
      std::fprintf(stderr, "ERROR: not a battery field: %s\n", a.c_str());
      return usage();
    }
  }
  // "set" with only "--battery" or with nothing changes nothing and prints the usage.
  if (!fields) return usage();
  try {
    // Only power_error is caught here. A successful change prints the new readings through show().
    power::change_battery(id, ch);
  } catch (const power::power_error& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
  return show();
}

}  // namespace kqmachine
