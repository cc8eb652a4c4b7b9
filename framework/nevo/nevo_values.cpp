/*
 * Small value helpers for the network-environment code: a strict ordering for GUIDs, fixed text
 * forms for GUIDs and MAC addresses, and the compact JSON serializer the dumps use.
 */
#include "tyk/framework/nevo/nevo_values.h"

#include <cstdio>

#include "utils/json_helpers.h"

namespace tyk::nevo {

// Compares Data1, Data2, Data3, then each Data4 byte in turn; equal GUIDs return false, as
// std::map and std::set require.
bool guid_less::operator()(const GUID& a, const GUID& b) const {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
  return false;
}

std::string guid_to_string(const GUID& g) {
  // 38 characters in the braces form (32 hex digits, 4 dashes, 2 braces) plus the terminating
  // zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

std::string mac_to_string(const ip::macaddr_lite& address) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The stored length is clamped to the byte array; for example, bytes 0A and FF with length 2
  // give 0A-FF, and length 0 gives an empty string.
  const BYTE length = address.length < sizeof address.bytes ? address.length : sizeof address.bytes;
  for (BYTE i = 0; i < length; ++i) {
    if (i) out += '-';
    out += digits[address.bytes[i] >> 4];
    out += digits[address.bytes[i] & 0xF];
  }
  return out;
}

std::string to_compact_json_string(const Json::Value& value) { return tyk::json::to_compact_string(value); }

}  // namespace tyk::nevo
