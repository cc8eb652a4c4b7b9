// "kqmachine power": the power source, the console display and the power schemes, and
// the machine events their changes raise (power-setting notifications of the service).
#include <windows.h>

#include <powrprof.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "commands.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace power = kq::machine::power;
namespace text = kq::text;

int usage() {
  std::fputs(
      "usage: kqmachine power [show]             source, display, battery, active scheme and its values\n"
      "       kqmachine power ac on|off          plug the AC adapter in or out\n"
      "       kqmachine power display on|off|dim\n"
      "       kqmachine power scheme <guid>      make a scheme active\n"
      "       kqmachine power set <subgroup> <setting> [ac=<n>] [dc=<n>] [--scheme <guid>]\n"
      "                                          write values (into the active scheme by default)\n"
      "       kqmachine power source simulated|host [<power_supply folder>]\n",
      stderr);
  return 2;
}

int error(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

std::optional<GUID> parse_guid(const std::wstring& s) {
  std::wstring t = s.size() == 38 && s.front() == L'{' && s.back() == L'}' ? s.substr(1, 36) : s;
  unsigned d1, d2, d3, b[8];
  int used = 0;
  if (t.size() != 36 ||
      std::swscanf(t.c_str(), L"%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                   &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 36)
    return std::nullopt;
  GUID g{d1, static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b[i]);
  return g;
}

std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string friendly_name(const GUID* scheme, const GUID* subgroup, const GUID* setting) {
  DWORD size = 0;
  if (PowerReadFriendlyName(nullptr, scheme, subgroup, setting, nullptr, &size) != ERROR_SUCCESS) return "?";
  std::wstring name(size / sizeof(WCHAR), L'\0');
  if (PowerReadFriendlyName(nullptr, scheme, subgroup, setting, reinterpret_cast<UCHAR*>(name.data()), &size) !=
      ERROR_SUCCESS)
    return "?";
  name.resize(std::wcslen(name.c_str()));
  return text::to_utf8(name);
}

std::optional<GUID> enumerate(const GUID* scheme, const GUID* subgroup, POWER_DATA_ACCESSOR what, ULONG i) {
  GUID g;
  DWORD size = sizeof g;
  if (PowerEnumerate(nullptr, scheme, subgroup, what, i, reinterpret_cast<UCHAR*>(&g), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return g;
}

std::optional<GUID> active_scheme() {
  GUID* active = nullptr;
  if (PowerGetActiveScheme(nullptr, &active) != ERROR_SUCCESS) return std::nullopt;
  GUID g = *active;
  LocalFree(active);
  return g;
}

int show() {
  auto& c = kq::machine::db();
  power::State st = power::state(c);
  SYSTEM_POWER_STATUS s{};
  if (!GetSystemPowerStatus(&s)) return error("the power status cannot be read");
  static const char* const displays[] = {"off", "on", "dimmed"};
  std::printf("source %s%s%s\n", st.source.c_str(), st.source == "host" ? " " : "",
              st.source == "host" ? st.host_path.c_str() : "");
  std::printf("ac %s\n", s.ACLineStatus == AC_LINE_ONLINE ? "online" : "offline");
  // The console's present brightness: the active scheme's (dimmed) brightness for the
  // present power source.
  std::printf("display %s", displays[static_cast<int>(st.display)]);
  if (auto active = active_scheme(); active && st.display != power::Display::off) {
    const GUID& setting = st.display == power::Display::dimmed ? GUID_DEVICE_POWER_POLICY_VIDEO_DIM_BRIGHTNESS
                                                               : GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS;
    DWORD v = 0;
    auto read = s.ACLineStatus == AC_LINE_OFFLINE ? &PowerReadDCValueIndex : &PowerReadACValueIndex;
    if (read(nullptr, &*active, &GUID_VIDEO_SUBGROUP, &setting, &v) == ERROR_SUCCESS)
      std::printf(", brightness %lu%%", static_cast<unsigned long>(v));
  }
  std::printf("\n");
  if (s.BatteryFlag == BATTERY_FLAG_NO_BATTERY) {
    std::printf("battery none\n");
  } else {
    std::printf("battery %u%%%s%s", s.BatteryLifePercent, s.BatteryFlag & BATTERY_FLAG_CHARGING ? " charging" : "",
                s.SystemStatusFlag ? " saver" : "");
    if (s.BatteryLifeTime != BATTERY_LIFE_UNKNOWN) std::printf(" %u s left", s.BatteryLifeTime);
    std::printf("\n");
  }
  for (ULONG i = 0;; ++i) {
    auto scheme = enumerate(nullptr, nullptr, ACCESS_SCHEME, i);
    if (!scheme) break;
    std::printf("scheme %s %s\n", guid_text(*scheme).c_str(), friendly_name(&*scheme, nullptr, nullptr).c_str());
  }
  auto active = active_scheme();
  if (!active) return error("the machine has no active power scheme");
  std::printf("active %s %s\n", guid_text(*active).c_str(), friendly_name(&*active, nullptr, nullptr).c_str());
  for (ULONG i = 0;; ++i) {
    auto sub = enumerate(&*active, nullptr, ACCESS_SUBGROUP, i);
    if (!sub) break;
    std::printf("  %s %s\n", guid_text(*sub).c_str(), friendly_name(&*active, &*sub, nullptr).c_str());
    for (ULONG j = 0;; ++j) {
      auto setting = enumerate(&*active, &*sub, ACCESS_INDIVIDUAL_SETTING, j);
      if (!setting) break;
      DWORD ac = 0, dc = 0;
      DWORD rac = PowerReadACValueIndex(nullptr, &*active, &*sub, &*setting, &ac);
      DWORD rdc = PowerReadDCValueIndex(nullptr, &*active, &*sub, &*setting, &dc);
      std::printf("    %s %s: ", guid_text(*setting).c_str(), friendly_name(&*active, &*sub, &*setting).c_str());
      std::printf(rac == ERROR_SUCCESS ? "AC %lu" : "AC -", static_cast<unsigned long>(ac));
      std::printf(rdc == ERROR_SUCCESS ? " DC %lu\n" : " DC -\n", static_cast<unsigned long>(dc));
    }
  }
  return 0;
}

bool parse_dword(const std::wstring& s, DWORD* out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  unsigned long long v = std::stoull(text::to_utf8(s));
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

int set_values(const Args& args) {
  auto sub = parse_guid(args[1]), setting = parse_guid(args[2]);
  if (!sub || !setting) return usage();
  std::optional<GUID> scheme;
  std::optional<DWORD> ac, dc;
  for (size_t i = 3; i < args.size(); ++i) {
    DWORD v;
    if (args[i] == L"--scheme" && i + 1 < args.size()) {
      if (!(scheme = parse_guid(args[++i]))) return usage();
    } else if (args[i].rfind(L"ac=", 0) == 0 && parse_dword(args[i].substr(3), &v)) {
      ac = v;
    } else if (args[i].rfind(L"dc=", 0) == 0 && parse_dword(args[i].substr(3), &v)) {
      dc = v;
    } else {
      return usage();
    }
  }
  if (!ac && !dc) return usage();
  if (!scheme && !(scheme = active_scheme())) return error("the machine has no active power scheme");
  for (auto [value, write, name] : {std::tuple{ac, &PowerWriteACValueIndex, "AC"}, {dc, &PowerWriteDCValueIndex, "DC"}}) {
    if (!value) continue;
    DWORD r = write(nullptr, &*scheme, &*sub, &*setting, *value);
    if (r == ERROR_FILE_NOT_FOUND) return error("the machine has no such scheme or setting");
    if (r == ERROR_INVALID_PARAMETER)
      return error(std::string("the ") + name + " value " + std::to_string(*value) + " is outside the setting's range");
    if (r != ERROR_SUCCESS) return error("the value cannot be written (error " + std::to_string(r) + ")");
  }
  return 0;
}

}  // namespace

int power_command(const Args& args) {
  try {
    if (args.empty() || (args.size() == 1 && args[0] == L"show")) return show();
    const std::wstring& verb = args[0];
    if (verb == L"ac" && args.size() == 2 && (args[1] == L"on" || args[1] == L"off")) {
      power::set_ac_online(args[1] == L"on");
    } else if (verb == L"display" && args.size() == 2) {
      if (args[1] == L"on") power::set_display(power::Display::on);
      else if (args[1] == L"off") power::set_display(power::Display::off);
      else if (args[1] == L"dim") power::set_display(power::Display::dimmed);
      else return usage();
    } else if (verb == L"scheme" && args.size() == 2) {
      auto g = parse_guid(args[1]);
      if (!g) return usage();
      DWORD r = PowerSetActiveScheme(nullptr, &*g);
      if (r == ERROR_FILE_NOT_FOUND) return error("the machine has no scheme " + text::to_utf8(args[1]));
      if (r != ERROR_SUCCESS) return error("the scheme cannot be made active (error " + std::to_string(r) + ")");
    } else if (verb == L"set" && args.size() >= 4) {
      return set_values(args);
    } else if (verb == L"source" && (args.size() == 2 || args.size() == 3)) {
      power::set_source(text::to_utf8(args[1]), args.size() == 3 ? text::to_utf8(args[2]) : std::string());
    } else {
      return usage();
    }
  } catch (const power::power_error& e) {
    return error(e.what());
  }
  return 0;
}

}  // namespace kqmachine
