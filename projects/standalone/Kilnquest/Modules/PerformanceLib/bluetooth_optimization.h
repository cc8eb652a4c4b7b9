// The Bluetooth optimisation (type 9): the radio off under the custom profile, at once or
// after the idle time without a connected device, and the user's state back under
// profile 0. The radio is read and switched through the Windows radio manager, else
// through the Bluetooth radio back-end or SetupAPI.
#pragma once
#include "radio_management.h"
#include "radio_optimization.h"

class BluetoothOptimization final : public RadioOptimization {
 public:
  // Throws what the base throws (no settings service).
  explicit BluetoothOptimization(const OptimizationDescriptor& descriptor);
  ~BluetoothOptimization() override;

  int32_t GetType() override { return OptimizationTypeBluetooth; }
  std::wstring GetName() override { return L"Bluetooth optimization"; }

 private:
  bool SwitchOffLocked() override;
  bool RestoreLocked() override;
  bool ReadRadioOn(bool& on) override;
  bool IsConnected() override;
  void OnCustomValue(uint32_t value) override;
  const wchar_t* RadioName() const override { return L"bluetooth"; }

  RadioManagement radio;
};
