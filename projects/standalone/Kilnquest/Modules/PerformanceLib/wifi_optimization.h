// The Wi-Fi optimisation (type 10): Wi-Fi off under the custom profile, at once or after
// the idle time without a connected network, by disabling the Wi-Fi adapters; under
// profile 0 the adapters come back when the user wants Wi-Fi on. Wi-Fi is on while a
// WLAN interface exists (a disabled adapter has none).
#pragma once
#include "radio_optimization.h"
#include "wifi_adapter_switch.h"

class WifiOptimization final : public RadioOptimization {
 public:
  // Throws what the base and the adapter record throw (no settings service).
  explicit WifiOptimization(const OptimizationDescriptor& descriptor);
  // Writes the adapter record back.
  ~WifiOptimization() override;

  int32_t GetType() override { return OptimizationTypeWifi; }
  std::wstring GetName() override { return L"Wifi optimization"; }

 private:
  bool SwitchOffLocked() override;
  bool RestoreLocked() override;
  bool ReadRadioOn(bool& on) override;
  bool IsConnected() override;
  const wchar_t* RadioName() const override { return L"wifi"; }

  WifiAdapterSwitch adapters;
};
