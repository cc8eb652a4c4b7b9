// mingw-w64's wlanapi.h, with the flag of WLAN_AVAILABLE_NETWORK.dwFlags it lacks (its
// value from the structure's Windows documentation).
#pragma once
#include_next <wlanapi.h>

#ifndef WLAN_AVAILABLE_NETWORK_CONNECTED
#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001
#endif
