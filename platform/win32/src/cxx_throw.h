// The C++ throws that the stand-in turns into first-chance exception records.
#pragma once
#include <windows.h>

#include <typeinfo>

namespace kq::win32 {

// Where a throw was made: the thrower's instruction, stack and frame pointers at the
// return from the runtime's throw entry.
struct ThrowSite {
  ULONG_PTR ip;
  ULONG_PTR sp;
  ULONG_PTR bp;
};

// Hands a C++ throw to the vectored handlers as a first-chance 0xE06D7363 record whose
// context is the thrower's; remembers it for the thread, so that the same exception,
// left unhandled, carries the same context.
void first_chance_throw(void* object, const std::type_info* type, const ThrowSite& site);

}  // namespace kq::win32
