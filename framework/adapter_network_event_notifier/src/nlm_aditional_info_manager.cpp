/*
 * Builds a table that maps each network profile GUID to the default gateway MAC address stored for
 * it under the NetworkList signature keys in the registry, and answers lookups from that table.
 * refresh reads the whole registry into a new table and swaps it in under table_lock_. find copies
 * its result under the same lock, so a lookup sees either the whole old table or the whole new
 * one. Each signature is read on its own, and any that lacks a value or has a malformed id is
 * logged and left out.
 */
#include "tyk/framework/nevo/nlm_aditional_info_manager.h"

#include <cstdio>
#include <string>
#include <vector>

#include "tyk/framework/nevo/engine_log.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;

// Managed signatures are read first. A profile GUID found under both keys ends up with the
// unmanaged value.
const wchar_t* const kSignatureKeys[] = {
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\Managed",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\Unmanaged"};

// A 38-character "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text; false for anything else.
bool parse_profile_guid(const std::string& text, GUID* out) {
  // Example: "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives Data1 0x00112233, Data2 0x4455, Data3
  // 0x6677 and Data4 bytes 88 99 AA BB CC DD EE FF. %X also accepts lowercase hex.
  if (text.size() != 38) return false;
  unsigned long data1 = 0;
  unsigned short data2 = 0, data3 = 0;
  unsigned char b[8] = {};
  int consumed = 0;
  // sscanf must report eleven conversions and %n must reach 38, which proves the closing brace
  // matched as well.
  if (std::sscanf(text.c_str(), "{%8lX-%4hX-%4hX-%2hhX%2hhX-%2hhX%2hhX%2hhX%2hhX%2hhX%2hhX}%n", &data1, &data2, &data3,
                  &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &consumed) != 11 ||
      consumed != 38)
    return false;
  out->Data1 = static_cast<DWORD>(data1);
  out->Data2 = data2;
  out->Data3 = data3;
  for (int i = 0; i < 8; ++i) out->Data4[i] = b[i];
  return true;
}

}  // namespace

nlm_aditional_info_manager::nlm_aditional_info_manager(std::shared_ptr<tyk::log::ILogger> logger,
                                                       bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_traits"), channel_(std::move(channel)) {}

void nlm_aditional_info_manager::refresh() {
  // The registry is read before the lock is taken, so lookups are not held up by the reads.
  gateway_macs fresh = get_default_gateways_macs();
  std::lock_guard<std::recursive_mutex> hold(table_lock_);
  table_.swap(fresh);
}

ip::macaddr_lite nlm_aditional_info_manager::find(const GUID& network_id) {
  std::lock_guard<std::recursive_mutex> hold(table_lock_);
  auto found = table_.find(network_id);
  // An unknown GUID yields a default-constructed address.
  return found == table_.end() ? ip::macaddr_lite{} : found->second;
}

nlm_aditional_info_manager::gateway_macs nlm_aditional_info_manager::get_default_gateways_macs() const {
  static log_point started{0, 5, "nlm_aditional_info_manager.get_default_gateways_macs.start"};
  static log_point no_enumeration{
      7, 2, "nlm_aditional_info_manager.get_default_gateways_macs.fail to enumerate networks registry [path:'%s', code:%d]"};
  static log_point no_id{
      5, 3, "nlm_aditional_info_manager.get_default_gateways_macs.fail to read network id from [path:'%s', code:%d]"};
  static log_point no_mac{5, 3,
                          "nlm_aditional_info_manager.get_default_gateways_macs.fail to read gateway mac address from "
                          "[path:'%s', code:%d]"};
  static log_point not_a_guid{
      5, 3, "nlm_aditional_info_manager.get_default_gateways_macs.skipping a signature whose id is no GUID [path:'%s']"};
  engine_log(started, kRule, *this, channel_);
  gateway_macs table;
  for (const wchar_t* key : kSignatureKeys) {
    std::vector<std::wstring> names;
    // Every read asks for the 64-bit registry view. A key that cannot be listed is logged, and the
    // other key is still read.
    if (!tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, key, names, KEY_WOW64_64KEY)) {
      engine_log(no_enumeration, kRule, *this, channel_, to_narrow(key), static_cast<int>(GetLastError()));
      continue;
    }
    for (const std::wstring& name : names) {
      const std::wstring path = std::wstring(key) + L"\\" + name;
      std::wstring id_text;
      // A signature that lacks either value is logged and skipped without affecting the others.
      if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, path.c_str(), L"ProfileGuid", id_text, KEY_WOW64_64KEY)) {
        engine_log(no_id, kRule, *this, channel_, to_narrow(path), static_cast<int>(GetLastError()));
        continue;
      }
      std::vector<BYTE> bytes;
      if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, path.c_str(), L"DefaultGatewayMac", bytes, nullptr,
                                      KEY_WOW64_64KEY)) {
        engine_log(no_mac, kRule, *this, channel_, to_narrow(path), static_cast<int>(GetLastError()));
        continue;
      }
      GUID id{};
      if (!parse_profile_guid(to_narrow(id_text), &id)) {
        // Filing it under the zero GUID would mix unrelated signatures together.
        engine_log(not_a_guid, kRule, *this, channel_, to_narrow(path));
        continue;
      }
      ip::macaddr_lite mac;
      // A value longer than mac.bytes is not copied, so the entry keeps a default-constructed
      // address. An empty value gives length 0.
      if (bytes.size() <= sizeof(mac.bytes)) {
        std::copy(bytes.begin(), bytes.end(), mac.bytes);
        mac.length = static_cast<BYTE>(bytes.size());
      }
      // A later signature with the same profile GUID replaces the earlier entry.
      table[id] = mac;
    }
  }
  return table;
}

}  // namespace tyk::nevo
