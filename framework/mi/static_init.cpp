// The program's own share of static initialisation, linked into the program (and the
// probes that stand for it) only: tools and tests that link the framework do not start
// the maker's OS session.
//
// Units of later subsystems keep their own static state next to their code (the crash
// guard's module object and TLS slot, the display adapters of the performance meter, the
// RPC service's lock, the protobuf shutdown node); nothing of theirs belongs here.
#include "mi/os_library_session.h"
#include "tyk/osinit.h"

namespace {

// The maker's OS library: 1 now, 0 at the runtime's exit when the start answered true.
const tyk::mi::os_library_session g_os_session(L"tykosinit.dll", "tykosinitInitialize");

}  // namespace
