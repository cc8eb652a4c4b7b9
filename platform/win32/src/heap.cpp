/*
 * Implements the Win32 heap, local and global allocators on malloc, storing each block's requested
 * size in a 16-byte header in front of the pointer handed out. Every heap handle is the one fixed
 * value kProcessHeap: HeapCreate returns it and HeapDestroy frees nothing. Each allocator here
 * goes through heap_alloc, so blocks from all of them share one layout and are released by calling
 * free on their base.
 */
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Heap blocks carry their requested size in front, so HeapSize answers exactly.
namespace {
// Adding 16 keeps the returned pointer as aligned as malloc's block, up to 16 bytes.
constexpr size_t kHeader = 16;
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));

void* heap_alloc(SIZE_T n, bool zero) {
  auto* p = static_cast<char*>(zero ? std::calloc(1, n + kHeader) : std::malloc(n + kHeader));
  if (!p) return nullptr;
  *reinterpret_cast<SIZE_T*>(p) = n;
  return p + kHeader;
}
char* base_of(LPCVOID p) { return const_cast<char*>(static_cast<const char*>(p)) - kHeader; }
// Valid only for pointers from heap_alloc or HeapReAlloc.
SIZE_T size_of(LPCVOID p) { return *reinterpret_cast<SIZE_T*>(base_of(p)); }
}  // namespace

using kq::win32::fail;

extern "C" {

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }
HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T) { return kProcessHeap; }
BOOL WINAPI HeapDestroy(HANDLE) { return TRUE; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  if (!heap) return fail(ERROR_INVALID_HANDLE, static_cast<LPVOID>(nullptr));
  void* p = heap_alloc(n, flags & HEAP_ZERO_MEMORY);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

LPVOID WINAPI HeapReAlloc(HANDLE, DWORD flags, LPVOID mem, SIZE_T n) {
  if (!mem) return fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
  // In-place reallocation succeeds only when the recorded size already covers n, and the recorded
  // size then stays as it was.
  if (flags & HEAP_REALLOC_IN_PLACE_ONLY) return size_of(mem) >= n ? mem : nullptr;
  SIZE_T old = size_of(mem);
  auto* p = static_cast<char*>(std::realloc(base_of(mem), n + kHeader));
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
  *reinterpret_cast<SIZE_T*>(p) = n;
  // Only the grown tail, from old to n, is zeroed.
  if ((flags & HEAP_ZERO_MEMORY) && n > old) std::memset(p + kHeader + old, 0, n - old);
  return p + kHeader;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID mem) {
  if (mem) std::free(base_of(mem));
  return TRUE;
}

// A null pointer gives (SIZE_T)-1.
SIZE_T WINAPI HeapSize(HANDLE, DWORD, LPCVOID mem) { return mem ? size_of(mem) : static_cast<SIZE_T>(-1); }

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T n) { return heap_alloc(n, flags & LMEM_ZEROINIT); }
HLOCAL WINAPI LocalFree(HLOCAL mem) {
  if (mem) std::free(base_of(mem));
  return nullptr;
}
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T n) { return heap_alloc(n, flags & GMEM_ZEROINIT); }
HGLOBAL WINAPI GlobalFree(HGLOBAL mem) {
  if (mem) std::free(base_of(mem));
  return nullptr;
}
// Blocks never move, so locking returns the block itself.
LPVOID WINAPI GlobalLock(HGLOBAL mem) { return mem; }
BOOL WINAPI GlobalUnlock(HGLOBAL) { return TRUE; }

}  // extern "C"
