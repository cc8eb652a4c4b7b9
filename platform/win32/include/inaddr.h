// The IPv4 address of Winsock (network order).
#pragma once
#include "winnt.h"

typedef struct kq_in_addr {  // tag: see ws2def.h
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
