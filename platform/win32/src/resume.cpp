// SuspendThread for threads that can be held (ResumeThread is with the threads).
#include "internal.h"

using namespace kq::win32;

extern "C" {

DWORD WINAPI SuspendThread(HANDLE h) {
  auto obj = handle_get(h);
  auto* r = dynamic_cast<Resumable*>(obj.get());
  if (!r) return fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  return r->suspend();
}

}  // extern "C"
