// The visual effects of the calling user.
#pragma once
#include <windows.h>

class VisualEffectsOptimization {
 public:
  // Sets every effect of the mask (0x1 .. 0x20000; 0xFFFFFFFF all) on or off; returns
  // the mask of the effects whose state changed. Never throws.
  static DWORD SetSystemParameters(DWORD mask, bool on);
};
