// A thread's registers in Windows's x64 CONTEXT layout, and the contexts of the threads
// of a process as a dump needs them.
#pragma once
#include <windows.h>
#include <sys/types.h>
#include <ucontext.h>

#include <vector>

namespace kq::win32 {

// The registers a signal interrupted (general, flags, segments, the FXSAVE area).
void to_context(const ucontext_t& uc, CONTEXT& ctx);
// A handler that continues a fault resumes the thread from the context it left.
void from_context(const CONTEXT& ctx, ucontext_t& uc);

struct ThreadContext {
  DWORD tid = 0;
  // False when nothing of the thread's registers could be read (it was running and did
  // not answer, or the host refused).
  bool known = false;
  CONTEXT context{};
};

// The threads of a process with their registers, the calling thread left out when it
// belongs to the process. In this process every thread is asked for its registers by a
// signal it handles on its alternate stack (all of them); another process, or a thread
// that blocks the signal or does not answer in time, is read from /proc: the stack and
// instruction pointers of a thread waiting in the kernel.
std::vector<ThreadContext> thread_contexts(pid_t pid);

}  // namespace kq::win32
