// Enabling and disabling devices as the device installer does it (a property change with
// DIF_PROPERTYCHANGE), and walking the present devices of a setup class. Needs an
// administrator or LocalSystem; any thread.
#pragma once
#include <windows.h>

#include <setupapi.h>

#include <functional>
#include <string>

// DICS_ENABLE or DICS_DISABLE in the scope given (DICS_FLAG_GLOBAL or
// DICS_FLAG_CONFIGSPECIFIC), hardware profile 0; true when the class installer did it.
bool ChangeDeviceState(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD stateChange, DWORD scope);

// Calls `visit` for each present device of the setup class, in order, until it answers
// false. False when the class's devices cannot be listed.
bool ForEachPresentDevice(const GUID& setupClass, const std::function<bool(HDEVINFO, SP_DEVINFO_DATA&)>& visit);

// The device's friendly name, else its description; empty when it has neither.
std::wstring DeviceName(HDEVINFO set, SP_DEVINFO_DATA& device);
