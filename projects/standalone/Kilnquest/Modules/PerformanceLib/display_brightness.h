// The laptop panel's brightness as the display driver reports it.
#pragma once
#include <cstdint>

// The brightness in percent for the power source in force ("\\.\LCD": the AC value when
// the policy has its AC bit, else the DC value when it has its DC bit, else the AC value);
// `fallback` when the panel cannot be asked.
uint32_t PresentDisplayBrightness(uint32_t fallback);
