#pragma once
#include "minwindef.h"

// The performance counter runs at 10 MHz and counts interrupt time: it includes the
// machine's (simulated) suspends.
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
