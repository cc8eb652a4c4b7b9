#include <windows.h>

#include <atomic>

#include "tyk/framework/nevo/bxlog.h"

namespace bxlog {

namespace {

typedef VOID(WINAPI* precise_clock)(LPFILETIME);
typedef ULONGLONG (*time_source)();

ULONGLONG bind_source();

std::atomic<time_source> g_source{&bind_source};
precise_clock g_precise = nullptr;
double g_scale = 0;     // 100-ns units per counter tick
LONGLONG g_offset = 0;  // system time at binding minus the counter's time then

ULONGLONG from_precise_clock() {
  FILETIME now;
  g_precise(&now);
  return static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

ULONGLONG from_counter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<ULONGLONG>(static_cast<LONGLONG>(counter.QuadPart * g_scale) + g_offset);
}

BOOL CALLBACK bind_once(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  g_precise = kernel ? reinterpret_cast<precise_clock>(GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime"))
                     : nullptr;
  if (g_precise) {
    g_source.store(&from_precise_clock, std::memory_order_release);
    return TRUE;
  }
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  g_scale = 10000000.0 / static_cast<double>(frequency.QuadPart);
  FILETIME system;
  GetSystemTimeAsFileTime(&system);
  QueryPerformanceCounter(&counter);
  const ULONGLONG system_time = static_cast<ULONGLONG>(system.dwHighDateTime) << 32 | system.dwLowDateTime;
  g_offset = static_cast<LONGLONG>(system_time) - static_cast<LONGLONG>(counter.QuadPart * g_scale);
  g_source.store(&from_counter, std::memory_order_release);
  return TRUE;
}

ULONGLONG bind_source() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  InitOnceExecuteOnce(&once, &bind_once, nullptr, nullptr);
  return g_source.load(std::memory_order_acquire)();
}

}  // namespace

ULONGLONG precise_system_time() { return g_source.load(std::memory_order_acquire)(); }

}  // namespace bxlog
