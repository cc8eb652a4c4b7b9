// Looks up ntdll's loader functions the way the product does and asks, from its
// constructor, whether the loading thread holds the loader lock.
#include <windows.h>

#include <cstring>

namespace {

int g_held_while_loading = -1;

__attribute__((constructor)) void loading() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  using GetPeb = PVOID(WINAPI*)();
  using IsLocked = ULONG(WINAPI*)(PRTL_CRITICAL_SECTION);
  auto peb = reinterpret_cast<GetPeb>(GetProcAddress(ntdll, "RtlGetCurrentPeb"));
  auto locked = reinterpret_cast<IsLocked>(GetProcAddress(ntdll, "RtlIsCriticalSectionLockedByThread"));
  if (!peb || !locked) return;
  PRTL_CRITICAL_SECTION lock;
  std::memcpy(&lock, static_cast<BYTE*>(peb()) + (sizeof(void*) == 8 ? 0x110 : 0xA0), sizeof lock);
  g_held_while_loading = locked(lock) ? 1 : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int loaderprobe_held_while_loading() { return g_held_while_loading; }
