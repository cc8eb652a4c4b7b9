#include "kq/testing/net/loopback_internet.h"

#include <json/value.h>
#include <windows.h>

#include <fstream>

#include "kq/machine/network.h"
#include "kq/machine/paths.h"

namespace kq::testing::net {

namespace {

namespace network = kq::machine::network;

// The default image's Wi-Fi and the default route to its home router.
constexpr uint64_t kWifi = (71ull << 48) | (1ull << 24);
constexpr char kHomeRouter[] = "192.168.1.1";

bool set_setting(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

Json::Value default_route(uint64_t luid, const char* next_hop) {
  Json::Value route;
  route["adapter"] = Json::UInt64(luid);
  route["destination"] = "0.0.0.0/0";
  route["next_hop"] = next_hop;
  return route;
}

}  // namespace

LoopbackInternet::LoopbackInternet() { server_.route("/ncc.txt", Reply::text(200, "Network Connectivity Check")); }

bool LoopbackInternet::stage_probe() const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Nevo", 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring host(kProbeHost, kProbeHost + sizeof kProbeHost - 1);
  const DWORD port = server_.port();
  const wchar_t pings[] = L"127.0.0.53\0::1\0";  // with the terminating empty string
  const bool written =
      set_setting(key, L"ProbeHost", REG_SZ, host.c_str(), static_cast<DWORD>((host.size() + 1) * sizeof(wchar_t))) &&
      set_setting(key, L"ProbePort", REG_DWORD, &port, sizeof port) &&
      set_setting(key, L"PingTargets", REG_MULTI_SZ, pings, sizeof pings);
  RegCloseKey(key);
  std::ofstream hosts(kq::machine::host_path(L"C:\\Windows\\System32\\drivers\\etc\\hosts"),
                      std::ios::binary | std::ios::trunc);
  hosts << "127.0.0.1 " << kProbeHost << "\n::1 " << kProbeHost << "\n";
  return written && hosts.flush().good();
}

bool LoopbackInternet::put_machine_online() const {
  if (!stage_probe() || !network::remove_route(default_route(kWifi, kHomeRouter))) return false;
  put_loopback_adapter(kWifi, "127.0.0.23", 0);
  return true;
}

void LoopbackInternet::put_loopback_adapter(uint64_t luid, const char* address, unsigned metric) {
  constexpr char kGateway[] = "127.0.0.254";
  Json::Value adapter;
  adapter["luid"] = Json::UInt64(luid);
  adapter["up"] = true;
  adapter["addresses"].append(std::string(address) + "/8");
  adapter["gateways"].append(kGateway);
  network::put_adapter(adapter);
  Json::Value route = default_route(luid, kGateway);
  route["metric"] = metric;
  network::put_route(route);
  Json::Value neighbour;
  neighbour["adapter"] = Json::UInt64(luid);
  neighbour["address"] = kGateway;
  neighbour["mac"] = "00-11-22-33-44-55";
  neighbour["state"] = "reachable";
  network::put_neighbour(neighbour);
}

size_t LoopbackInternet::probes_from(const std::string& peer) const {
  size_t count = 0;
  for (const auto& r : server_.requests()) count += r.peer == peer;
  return count;
}

}  // namespace kq::testing::net
