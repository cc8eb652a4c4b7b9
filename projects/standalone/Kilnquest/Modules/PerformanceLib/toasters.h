// The toasters the user interface shows for the performance module: the profile-on
// toaster after an automatic switch to a saving profile, and the turn-on toaster when
// the machine goes to battery under the system default with automatic switching off.
// Each has an on/off setting under "zecfg://usercfg/ActionCenter/". The service only
// asks ("app.windowManager.ShowToaster" with the toaster's URL); the request goes out on
// the timer queue, so a slow user interface holds up neither a profile switch nor a
// power event. Called without the module lock.
#pragma once
#include <cstdint>
#include <string>

namespace batt {

// The power source changed (1 battery, 2 mains) while `profile` was in force.
void OnPowerSourceChanged(int source, int32_t profile);
// An automatic profile change completed.
void OnProfileAutoChanged(int32_t profile);

// The toaster's on/off setting (true when it cannot be read or the id names no toaster);
// the id is found as a part of `toaster`.
bool IsToasterEnabled(const std::string& toaster);
// Asks the user interface to show the toaster the URL names; nothing without the RPC
// plug-in. Returns at once.
void ShowToaster(const std::string& url);
// The profile-on toaster's URL for a remaining time in seconds.
std::string ProfileOnToasterUrl(int32_t remainingSeconds);

}  // namespace batt
