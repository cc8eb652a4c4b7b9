#include "wifi_optimization.h"

namespace {

constexpr wchar_t kIdleKey[] = L"zecfg://usercfg/Custom/WifiIdle";
constexpr wchar_t kUserStateKey[] = L"zecfg://usercfg/Performance/UserWifiState";

}  // namespace

WifiOptimization::WifiOptimization(const OptimizationDescriptor& descriptor)
    : RadioOptimization(descriptor, kIdleKey, kUserStateKey) {
  Load(L"No user default wifi status, using current");
}

WifiOptimization::~WifiOptimization() {
  Shutdown();
  adapters.Save();
}

bool WifiOptimization::SwitchOffLocked() { return adapters.DisableWifi(); }

bool WifiOptimization::RestoreLocked() {
  bool exists = false;
  const bool read = HasWlanInterface(&exists);
  if (read && exists) return true;
  // Wi-Fi is never switched off here: only back on when the user wants it.
  if (!userState) return true;
  // From a state that could not be read the report may never come (see Bluetooth's).
  if (adapters.EnableWifi() && read) OwnSwitch(true);
  return true;
}

bool WifiOptimization::ReadRadioOn(bool& on) { return HasWlanInterface(&on); }

bool WifiOptimization::IsConnected() { return IsWlanConnected(); }
