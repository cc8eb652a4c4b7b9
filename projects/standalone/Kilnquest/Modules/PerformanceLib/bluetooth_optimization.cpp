#include "bluetooth_optimization.h"

#include "log/line_prefix.h"
#include "wifi_adapter_switch.h"

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kIdleKey[] = L"zecfg://usercfg/Custom/BluetoothIdle";
constexpr wchar_t kUserStateKey[] = L"zecfg://usercfg/Performance/UserBluetoothState";

}  // namespace

BluetoothOptimization::BluetoothOptimization(const OptimizationDescriptor& descriptor)
    : RadioOptimization(descriptor, kIdleKey, kUserStateKey) {
  Load(L"No user default bluetooth status, using current");
}

BluetoothOptimization::~BluetoothOptimization() { Shutdown(); }

bool BluetoothOptimization::SwitchOffLocked() { return radio.SetRadioStatus(false) == S_OK; }

bool BluetoothOptimization::RestoreLocked() {
  bool on = false;
  const bool read = SUCCEEDED(radio.GetRadioStatus(&on));
  if (read && on == userState) return true;
  HRESULT result = radio.SetRadioStatus(userState);
  // A radio that could not be read may have been as the user wants it already and then
  // reports nothing; a report that does come states the user's wish.
  if (result == S_OK && read) OwnSwitch(userState);
  return SUCCEEDED(result);
}

bool BluetoothOptimization::ReadRadioOn(bool& on) { return SUCCEEDED(radio.GetRadioStatus(&on)); }

bool BluetoothOptimization::IsConnected() { return IsBluetoothDeviceConnected(); }

void BluetoothOptimization::OnCustomValue(uint32_t value) {
  TYK_LOG(0, &g_tag, L"BluetoothOptimization::SettingNotificationHandler new settings: %d", static_cast<int>(value));
}
