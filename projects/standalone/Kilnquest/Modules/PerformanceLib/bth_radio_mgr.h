// The Bluetooth radio where the Windows radio manager cannot reach it: through the radio
// support library that another vendor's Bluetooth stack registers with Windows, else by
// a PowerShell script over the Windows radio API run in the interactive user's session,
// whose effect is read back from the radio's state. No state of its own; any thread, but
// callers do not overlap two switches (they share one script file).
#pragma once
#include <string>

namespace BthRadioMgr {

// The full path of the registered support library (a registered bare name is taken from
// the system folder); false when none is registered or the value names no usable path.
bool GetBluetoothSupportDllPath(std::wstring& path);
// True when the support library switched the radio.
bool SetBluetoothPowerOn(bool on);
// The radio's state from the support library, else from the Bluetooth service's
// "State"; false (and `on` untouched) when neither answers.
bool GetBluetoothPowerState(bool* on);
// True when the library switched the radio, or the radio was seen to change after the
// script ran (within about four seconds).
bool EnableBluetoothRadio(bool on);

// Where the script is written: "<data folder>\scripts\bthMgr.ps1", in a folder that only
// LocalSystem may write. Empty when the product has no data folder.
std::wstring ScriptPath();

}  // namespace BthRadioMgr
