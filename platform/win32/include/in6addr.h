// The IPv6 address of Winsock.
#pragma once
#include "winnt.h"

typedef struct kq_in6_addr {  // tag: see ws2def.h
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;
