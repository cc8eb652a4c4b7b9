// The settings requests of the user interface, answered through the settings service:
//   "app.Settings.SetProperty"  {path: value, ...}: writes user settings
//                               ("zecfg://usercfg/..."): true/false as 1/0, an integer
//                               as a 32-bit value when it fits, else a 64-bit one, a
//                               text (or a fractional number) as text, null as "";
//                               all members or none
//   "app.Settings.GetProperty"  [path, ...] -> {path: text, ...}: user and default
//                               settings and the product's own registry values; a
//                               missing value answers ""
//   "app.Settings.GetGUID"      -> {"guid": installation GUID}
//   "app.Settings.GetVersionType" -> {"versionType": version type}
// A request that fails answers result {"Results": {"Error": text}} and error
// {"description": text}: "invalid parameter" for a malformed request,
// "ERROR_ACCESS_DENIED:<path>" for a path outside what it may touch.
#pragma once
#include "standalone/settings_svc.h"

namespace tyk::standalone {

// With the "RPC" plug-in: registers the four requests, in that order (an error of the
// RPC service leaves the rest unregistered and reaches the caller). Without it: nothing.
void RegisterSettingsRPCHandlers(SettingsSvc& service);
// Removes the four requests when the "RPC" plug-in is there.
void UnregisterSettingsRPCHandlers();

}  // namespace tyk::standalone
