// Winsock's TCP control codes (WSAIoctl, winsock2.h).
#pragma once
#include "winsock2.h"

struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;      // milliseconds of silence before the first probe
  ULONG keepaliveinterval;  // milliseconds between probes
};

#define IOC_IN 0x80000000
#define IOC_VENDOR 0x18000000
#define _WSAIOW(x, y) (IOC_IN | (x) | (y))
#define SIO_KEEPALIVE_VALS _WSAIOW(IOC_VENDOR, 4)
