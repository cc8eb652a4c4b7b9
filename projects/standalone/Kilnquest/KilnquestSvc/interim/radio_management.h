// The system's radio manager, for the Bluetooth radio.
#pragma once

class RadioManagement {
 public:
  RadioManagement();
  ~RadioManagement();
  RadioManagement(const RadioManagement&) = delete;
  RadioManagement& operator=(const RadioManagement&) = delete;

  // Switches the Bluetooth radio on or off; logs its own failures.
  bool SetRadioStatus(bool on);
};
