// "kqmachine radio|bt|wifi|adapter|backlight": the machine's radios, Bluetooth devices,
// Wi-Fi networks, network adapters and keyboard backlight. Each change is made as the
// user would make it outside the product, and reaches the service the way Windows tells
// it: radio-manager notifications, the Bluetooth "State" value, device interface
// arrivals and removals.
#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/backlight.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace radios = kq::machine::radios;
namespace backlight = kq::machine::backlight;
namespace text = kq::text;

constexpr wchar_t kNetClass[] = L"{4d36e972-e325-11ce-bfc1-08002be10318}";

int radio_error(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

const char* state_name(const radios::Radio& r) {
  if (!r.device_running) return "adapter disabled";
  if (!r.hw_on) return r.sw_on ? "off (hardware switch)" : "off (software and hardware switches)";
  return r.sw_on ? "on" : "off";
}

std::optional<radios::Radio> radio_of(const std::wstring& kind) {
  std::string k = kind == L"bt" || kind == L"bluetooth" ? radios::kBluetooth : kind == L"wifi" ? radios::kWifi : "";
  if (k.empty()) return std::nullopt;
  auto list = radios::list(machine::db(), k);
  if (list.empty()) return std::nullopt;
  return list.front();
}

int show_radios() {
  for (const auto& r : radios::list(machine::db())) {
    std::printf("%s\t%s\t%s\n", r.kind.c_str(), state_name(r), text::to_utf8(r.device).c_str());
  }
  return 0;
}

// --- radio

int radio_usage() {
  std::fputs(
      "usage: kqmachine radio [show]\n"
      "       kqmachine radio bt|wifi on|off [--hardware]   the radio's software switch (or its hardware switch)\n",
      stderr);
  return 2;
}

// --- bt

int bt_usage() {
  std::fputs(
      "usage: kqmachine bt [show]\n"
      "       kqmachine bt connect [<address|name>]     a paired device connects (the first paired one by default)\n"
      "       kqmachine bt disconnect [<address|name>]  a device disconnects (every connected one by default)\n",
      stderr);
  return 2;
}

std::optional<radios::BtDevice> find_bt(const std::wstring& who) {
  for (const auto& d : radios::bt_devices(machine::db())) {
    auto a = radios::parse_address(text::to_utf8(who));
    if ((a && *a == d.address) || text::iequals(d.name, who)) return d;
  }
  return std::nullopt;
}

int bt_show() {
  for (const auto& d : radios::bt_devices(machine::db()))
    std::printf("%s\t%s\t%s\t%s\n", radios::format_address(d.address).c_str(), d.paired ? "paired" : "unpaired",
                d.connected ? "connected" : "-", text::to_utf8(d.name).c_str());
  return 0;
}

// --- wifi

int wifi_usage() {
  std::fputs(
      "usage: kqmachine wifi [show]\n"
      "       kqmachine wifi connect <ssid>\n"
      "       kqmachine wifi disconnect\n",
      stderr);
  return 2;
}

// --- adapter

int adapter_usage() {
  std::fputs(
      "usage: kqmachine adapter [list]\n"
      "       kqmachine adapter enable|disable wifi|ethernet|<instance id>   as Device Manager does it\n",
      stderr);
  return 2;
}

std::optional<uint32_t> media_type(machine::Connection& c, const std::wstring& instance) {
  std::wstring driver = machine::device_driver_key_path(c, instance);
  auto key = driver.empty() ? std::nullopt : machine::hive::open(c, machine::hive::root(machine::hive::kMachineRoot), driver);
  auto v = key ? machine::hive::get_value(c, key->id, L"*PhysicalMediaType") : std::nullopt;
  if (!v || v->data.size() < 4) return std::nullopt;
  return static_cast<uint32_t>(static_cast<unsigned char>(v->data[0]) | static_cast<unsigned char>(v->data[1]) << 8 |
                               static_cast<unsigned char>(v->data[2]) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(v->data[3])) << 24);
}

// The adapter a word names: "wifi" (a wireless medium), "ethernet" (802.3) or an
// instance id.
std::optional<machine::DeviceInfo> find_adapter(machine::Connection& c, const std::wstring& who) {
  for (const auto& d : machine::list_devices(c)) {
    if (d.class_guid != kNetClass) continue;
    auto m = media_type(c, d.instance_id);
    bool wireless = m && (*m == 1 || *m == 9 || *m == 17);
    if (text::iequals(who, d.instance_id) || (who == L"wifi" && wireless) || (who == L"ethernet" && m && *m == 14))
      return d;
  }
  return std::nullopt;
}

int adapter_list() {
  auto& c = machine::db();
  for (const auto& d : machine::list_devices(c)) {
    if (d.class_guid != kNetClass) continue;
    auto m = media_type(c, d.instance_id);
    std::printf("%s\t%s\tmedium %d\t%s\n", d.present ? (d.disabled ? "disabled" : "enabled") : "absent",
                m && (*m == 1 || *m == 9 || *m == 17) ? "wireless" : "wired", m ? static_cast<int>(*m) : -1,
                text::to_utf8(d.instance_id).c_str());
  }
  return 0;
}

int adapter_switch(const std::wstring& who, bool enable) {
  auto& c = machine::db();
  machine::Transaction t(c);
  auto d = find_adapter(c, who);
  if (!d) return radio_error("no network adapter " + text::to_utf8(who));
  if (!d->present) return radio_error("the adapter is not present");
  bool changed = machine::set_device_enabled(c, d->instance_id, enable, machine::DeviceScope::global);
  // Enabling leaves no disable flag behind, whoever set it.
  if (enable)
    changed = machine::set_device_enabled(c, d->instance_id, true, machine::DeviceScope::config_specific) || changed;
  t.commit();
  if (changed) machine::ChangeFeed::poke();
  return 0;
}

// --- backlight

int backlight_usage() {
  std::fputs(
      "usage: kqmachine backlight [show]\n"
      "       kqmachine backlight set <level>   in the interface's own steps (atk 0-3, pmdrv 0-2, bfn)\n",
      stderr);
  return 2;
}

}  // namespace

int radio_command(const Args& args) {
  if (args.empty() || (args.size() == 1 && args[0] == L"show")) return show_radios();
  if (args.size() < 2 || args.size() > 3 || (args[1] != L"on" && args[1] != L"off")) return radio_usage();
  bool hardware = args.size() == 3;
  if (hardware && args[2] != L"--hardware") return radio_usage();
  auto r = radio_of(args[0]);
  if (!r) return args[0] == L"bt" || args[0] == L"wifi" ? radio_error("the machine has no such radio") : radio_usage();
  radios::set_switch(r->id, args[1] == L"on", hardware);
  return 0;
}

int bt_command(const Args& args) {
  if (args.empty() || (args.size() == 1 && args[0] == L"show")) return bt_show();
  if ((args[0] != L"connect" && args[0] != L"disconnect") || args.size() > 2) return bt_usage();
  bool connect = args[0] == L"connect";
  try {
    if (args.size() == 2) {
      auto d = find_bt(args[1]);
      if (!d) return radio_error("no Bluetooth device " + text::to_utf8(args[1]));
      radios::bt_connect(d->address, connect);
      return 0;
    }
    for (const auto& d : radios::bt_devices(machine::db())) {
      if (connect && d.paired) {
        radios::bt_connect(d.address, true);
        return 0;
      }
      if (!connect && d.connected) radios::bt_connect(d.address, false);
    }
    return connect ? radio_error("no paired Bluetooth device") : 0;
  } catch (const radios::radio_error& e) {
    return radio_error(e.what());
  }
}

int wifi_command(const Args& args) {
  auto r = radio_of(L"wifi");
  if (!r) return radio_error("the machine has no Wi-Fi radio");
  try {
    if (args.empty() || (args.size() == 1 && args[0] == L"show")) {
      auto& c = machine::db();
      std::wstring connected = radios::wlan_connection(c, r->id);
      std::printf("radio\t%s\n", state_name(*r));
      for (const auto& n : radios::wlan_networks(c))
        std::printf("%s\t%u%%\t%s%s\n", n.ssid == connected ? "connected" : "-", n.signal, text::to_utf8(n.ssid).c_str(),
                    n.profile ? (n.auto_connect ? "\tprofile, automatic" : "\tprofile") : "");
      return 0;
    }
    if (args[0] == L"connect" && args.size() == 2) {
      radios::wlan_connect(r->id, args[1]);
      return 0;
    }
    if (args[0] == L"disconnect" && args.size() == 1) {
      radios::wlan_disconnect(r->id);
      return 0;
    }
  } catch (const radios::radio_error& e) {
    return radio_error(e.what());
  }
  return wifi_usage();
}

int adapter_command(const Args& args) {
  if (args.empty() || (args.size() == 1 && args[0] == L"list")) return adapter_list();
  if (args.size() == 2 && (args[0] == L"enable" || args[0] == L"disable")) return adapter_switch(args[1], args[0] == L"enable");
  return adapter_usage();
}

int backlight_command(const Args& args) {
  auto cfg = backlight::config();
  if (args.empty() || (args.size() == 1 && args[0] == L"show")) {
    std::string interfaces;
    for (const auto& i : cfg.interfaces) interfaces += (interfaces.empty() ? "" : ",") + i;
    if (cfg.backend.empty()) {
      std::printf("no keyboard backlight (interfaces: %s)\n", interfaces.empty() ? "none" : interfaces.c_str());
      return 0;
    }
    uint32_t level = backlight::level(machine::db());
    std::printf("%s\tlevel %u\t%u%%\t(interfaces: %s)\n", cfg.backend.c_str(), level, cfg.percent(level),
                interfaces.c_str());
    return 0;
  }
  if (args.size() != 2 || args[0] != L"set") return backlight_usage();
  std::string v = text::to_utf8(args[1]);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return backlight_usage();
  try {
    backlight::set_level(static_cast<uint32_t>(std::stoul(v)));
  } catch (const backlight::backlight_error& e) {
    return radio_error(e.what());
  }
  return 0;
}

}  // namespace kqmachine
