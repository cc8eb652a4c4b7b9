// Holds a Windows critical section for the life of a scope.
#pragma once
#include <windows.h>

// Synchronisation that a thread sanitizer cannot see (a critical section of the system, a
// hand-over inside an uninstrumented module) is made known to it by the code around it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define TYK_SANITIZER_ACQUIRE(address) __tsan_acquire(address)
#define TYK_SANITIZER_RELEASE(address) __tsan_release(address)
#else
#define TYK_SANITIZER_ACQUIRE(address) ((void)(address))
#define TYK_SANITIZER_RELEASE(address) ((void)(address))
#endif

namespace tyk {

class critical_section_lock {
 public:
  explicit critical_section_lock(CRITICAL_SECTION* cs) : cs_(cs) {
    EnterCriticalSection(cs_);
    TYK_SANITIZER_ACQUIRE(cs_);
  }
  ~critical_section_lock() {
    TYK_SANITIZER_RELEASE(cs_);
    LeaveCriticalSection(cs_);
  }
  critical_section_lock(const critical_section_lock&) = delete;
  critical_section_lock& operator=(const critical_section_lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace tyk
