// Every thread of a process gets an alternate signal stack as it starts, whatever
// created it (CreateThread, std::thread, a library's pool): a thread that overflowed its
// own stack can then still run the fault handlers. Threads are started through
// pthread_create, which this library defines ahead of the C library's (programs link it
// first, as they do for the runtime's throw entry); the main thread gets its stack when
// the library loads.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace {

// Room for the whole fault path: the handlers, a dump writer and what they call. Pages
// that are never touched cost nothing; a guard page below turns an overflow of this stack
// into a plain fault rather than a write into a neighbour.
constexpr size_t kGuard = 4096;
constexpr size_t kAltStackSize = 256 * 1024;

// Gives the calling thread an alternate stack unless it has one; the mapping, or null.
void* give_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
  void* memory = mmap(nullptr, kGuard + kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  mprotect(memory, kGuard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + kGuard;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kGuard + kAltStackSize);
    return nullptr;
  }
  return memory;
}

// A started thread's stack, given back when the thread ends.
struct ThreadAltStack {
  void* memory = nullptr;
  ~ThreadAltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kGuard + kAltStackSize);
  }
};

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* run_thread(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  thread_local ThreadAltStack alternate;
  alternate.memory = give_alternate_stack();
  return start.routine(start.argument);
}

// The main thread keeps its stack for good: globals are destroyed after thread-local
// objects, and a crash then is still handled.
__attribute__((constructor)) void main_thread_stack() {
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) give_alternate_stack();
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // A sanitizer's runtime starts its threads itself and must see a thread before any of
  // its code runs: its threads are left as they are.
  static const bool sanitized = dlsym(RTLD_DEFAULT, "__tsan_init") || dlsym(RTLD_DEFAULT, "__asan_init");
  if (sanitized) return real(thread, attributes, routine, argument);
  auto* start = new (std::nothrow) Start{routine, argument};
  if (!start) return real(thread, attributes, routine, argument);
  const int result = real(thread, attributes, run_thread, start);
  if (result != 0) delete start;
  return result;
}
