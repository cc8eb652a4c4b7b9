// Plain definitions of thread identity, clocks and named-event lookup for builds of the
// stand-in without its threads, clocks and named objects. Those define the same
// functions strongly, and the linker then takes theirs: these are weak.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

using kq::win32::fail;

namespace {
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 to 1970 in 100-ns units
}

extern "C" {

__attribute__((weak)) DWORD WINAPI GetCurrentThreadId(void) {
  thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}

__attribute__((weak)) HANDLE WINAPI GetCurrentThread(void) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

__attribute__((weak)) void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpochDelta;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

__attribute__((weak)) BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return fail(ERROR_NOACCESS);
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return TRUE;
}

__attribute__((weak)) BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return fail(ERROR_NOACCESS);
  frequency->QuadPart = 10000000;
  return TRUE;
}

// Without named objects no named event exists.
__attribute__((weak)) HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) {
  return fail(name ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
}

}  // extern "C"
