// The C++ runtime's throw entry: every throw of the process passes here first (programs
// link this library ahead of the runtime) and becomes a first-chance exception record
// for the vectored handlers, then goes on to the runtime's own. Apart from the runtime's
// headers, whose declaration of this entry differs from the compiler's own.
#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include "cxx_throw.h"

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  // The frame pointer this entry keeps locates the thrower's.
  void* const frame = __builtin_frame_address(0);
  const kq::win32::ThrowSite site{reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)),
                                  reinterpret_cast<ULONG_PTR>(frame) + 2 * sizeof(void*),
                                  *static_cast<const ULONG_PTR*>(frame)};
  kq::win32::first_chance_throw(object, static_cast<const std::type_info*>(type), site);
  real(object, type, destroy);
  std::abort();
}
