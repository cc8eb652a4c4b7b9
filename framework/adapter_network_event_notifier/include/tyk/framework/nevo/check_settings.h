// What the engine's internet checks reach and how long they may take: the probe server,
// the geolocation service, the addresses pinged when the probe server's name does not
// resolve, and the bound of each transfer. Read from HKLM "SOFTWARE\<vendor>\Nevo"
// (32-bit view), values "ProbeHost", "ProbePort", "GeoHost", "GeoPort", "PingTargets"
// (REG_MULTI_SZ, one address a line) and "TransferTimeLimit" (seconds). A value that is
// missing or unusable (a host that is no plain host name, port 0 or above 65535, time
// limit 0) leaves its default; the default hosts lie under the reserved ".example"
// domain, so nothing outside is asked until an administrator names a host.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

// A libcurl handle could not be made (both checks throw it).
class curl_initialization_failed : public std::runtime_error {
 public:
  curl_initialization_failed() : std::runtime_error("Failed to initialize Curl handle") {}
};

struct check_settings {
  std::string probe_host = "ncc.nevo.example";
  DWORD probe_port = 80;
  std::string geo_host = "geo.nevo.example";
  DWORD geo_port = 443;
  // The public name servers by default; a source of family 23 pings the IPv6 ones, any
  // other source the IPv4 ones, in list order.
  std::vector<ip::addr> ping_targets_ipv4;
  std::vector<ip::addr> ping_targets_ipv6;
  DWORD transfer_time_limit_s = 60;

  // The defaults with what the registry sets; any thread.
  static check_settings read();
  // "<host>" for the scheme's default port, else "<host>:<port>".
  static std::string authority(const std::string& host, DWORD port, DWORD default_port);
};

}  // namespace tyk::nevo
