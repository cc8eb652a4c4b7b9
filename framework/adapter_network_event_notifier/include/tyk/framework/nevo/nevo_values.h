// Values the engine's parts share: connectivity levels, the GUID order of the engine's
// maps and sets, and the text forms of GUIDs, hardware addresses and JSON values.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <string>

#include "tyk/framework/nevo/ip_addr.h"

namespace Json {
class Value;
}

namespace tyk::nevo {

// Higher is better: the best of several is their maximum.
enum connectivity_e : LONG {
  DISCONNECTED = 0,
  NONE = 100,
  LOCAL_NETWORK = 200,
  INTERNET_NO_DNS = 300,
  CAPTIVE_PORTAL = 400,
  INTERNET = 500,
};

struct connectivity_pair {
  connectivity_e ipv4 = DISCONNECTED;
  connectivity_e ipv6 = DISCONNECTED;

  bool operator==(const connectivity_pair&) const = default;
};

// Strict order of GUIDs: the first part, the two 16-bit parts, then the last eight bytes
// one by one, all unsigned.
struct guid_less {
  bool operator()(const GUID& a, const GUID& b) const;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string guid_to_string(const GUID& guid);
// The first `length` bytes as upper-case pairs joined by "-"; "" for length 0.
std::string mac_to_string(const ip::macaddr_lite& address);
// One line, for log lines.
std::string to_compact_json_string(const Json::Value& value);

}  // namespace tyk::nevo
