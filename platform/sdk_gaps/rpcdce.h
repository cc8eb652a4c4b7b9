// mingw-w64's rpcdce.h, with UuidToStringW as the Windows documentation declares it: the
// UUID it reads is const (mingw-w64 leaves the const out).
#pragma once
#include_next <rpcdce.h>

// C++ overloads, even where mingw-w64 includes this header inside extern "C".
extern "C++" {
inline RPC_STATUS UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid) {
  return UuidToStringW(const_cast<UUID*>(Uuid), StringUuid);
}
}
