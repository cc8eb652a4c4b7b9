// The IP Helper API ("Iphlpapi.dll") as far as the stand-in provides it, over the
// machine's network (kq/machine/network.h).
#pragma once
#include "iptypes.h"
#include "netioapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// The adapters with their addresses (flags GAA_FLAG_*; the stand-in lists unicast
// addresses and, with GAA_FLAG_INCLUDE_GATEWAYS, gateways). ERROR_BUFFER_OVERFLOW with
// the size needed when the buffer is too small; ERROR_NO_DATA when there is no adapter.
WINBASEAPI ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                             PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);

#ifdef __cplusplus
}
#endif
