// malloc and its family: the C library's, except while a fault is handled (crash_heap.h).
// These run before anything of the library is constructed (the loader allocates first),
// so they use only constant-initialised globals.
#include "crash_heap.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Address space only: pages cost something once a fault path touches them.
constexpr size_t kRegion = size_t{64} << 20;
constexpr size_t kHeader = 16;
constexpr size_t kPage = 4096;
// The size word of a block of the C library that it mapped for itself; this layout lets
// its malloc_usable_size read a crash-heap block too.
constexpr size_t kMapped = 0x2;

std::atomic<uintptr_t> g_base{0};
std::atomic<uintptr_t> g_end{0};
std::atomic<uintptr_t> g_next{0};
// Threads handling a fault now.
std::atomic<int> g_handling{0};

bool handling() { return g_handling.load(std::memory_order_relaxed) > 0; }

bool in_region(const void* block) {
  const auto at = reinterpret_cast<uintptr_t>(block);
  return at >= g_base.load(std::memory_order_relaxed) && at < g_end.load(std::memory_order_relaxed);
}

// A block of the region, aligned, never given back; null once the region is spent (the
// caller then turns to the C library).
void* carve(size_t size, size_t alignment) {
  if (alignment < kHeader) alignment = kHeader;
  if (size > kRegion) return nullptr;
  const size_t total = (size + 15) & ~size_t{15};
  uintptr_t next = g_next.load(std::memory_order_relaxed);
  for (;;) {
    if (!next) return nullptr;
    const uintptr_t user = (next + kHeader + alignment - 1) & ~(alignment - 1);
    const uintptr_t after = user + total;
    if (after > g_end.load(std::memory_order_relaxed)) return nullptr;
    if (g_next.compare_exchange_weak(next, after, std::memory_order_relaxed)) {
      auto* header = reinterpret_cast<size_t*>(user - kHeader);
      header[0] = 0;
      header[1] = (total + kHeader) | kMapped;
      // The region is fresh mapped memory, never handed out twice: already zero.
      return reinterpret_cast<void*>(user);
    }
  }
}

// What a block holds at most: a crash-heap block's size, or what the C library's size
// word says (which a corrupt heap may get wrong; the copy is limited by the new size too).
size_t usable(const void* block) {
  const size_t word = static_cast<const size_t*>(block)[-1];
  const size_t size = word & ~size_t{7};
  const size_t overhead = (word & kMapped) ? kHeader : sizeof(size_t);
  return size > overhead ? size - overhead : 0;
}

void* crash_malloc(size_t size, size_t alignment) {
  void* block = carve(size ? size : 1, alignment);
  if (!block) errno = ENOMEM;
  return block;
}

}  // namespace

namespace kq::win32::crash_heap {

void prepare() {
  if (g_base.load(std::memory_order_acquire)) return;
  void* region = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return;
  auto base = reinterpret_cast<uintptr_t>(region);
  uintptr_t none = 0;
  if (!g_base.compare_exchange_strong(none, base, std::memory_order_acq_rel)) {
    munmap(region, kRegion);
    return;
  }
  g_end.store(base + kRegion, std::memory_order_release);
  g_next.store(base, std::memory_order_release);
}

void enter() { g_handling.fetch_add(1, std::memory_order_acq_rel); }
void leave() { g_handling.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace kq::win32::crash_heap

extern "C" {

void* malloc(size_t size) noexcept {
  if (__builtin_expect(handling(), 0))
    if (void* block = crash_malloc(size, kHeader)) return block;
  return __libc_malloc(size);
}

void free(void* block) noexcept {
  if (!block || in_region(block)) return;
  // The C library's heap may be locked by the faulting thread, or corrupt.
  if (__builtin_expect(handling(), 0)) return;
  __libc_free(block);
}

void* calloc(size_t count, size_t size) noexcept {
  if (__builtin_expect(handling(), 0)) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
      errno = ENOMEM;
      return nullptr;
    }
    if (void* block = crash_malloc(total, kHeader)) return block;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  const bool ours = block && in_region(block);
  if (!ours && !__builtin_expect(handling(), 0)) return __libc_realloc(block, size);
  if (!block) return malloc(size);
  if (!size) {
    free(block);
    return nullptr;
  }
  void* moved = malloc(size);
  if (!moved) return nullptr;
  const size_t old = usable(block);
  memcpy(moved, block, old < size ? old : size);
  free(block);
  return moved;
}

void* memalign(size_t alignment, size_t size) noexcept {
  if (__builtin_expect(handling(), 0) && alignment && !(alignment & (alignment - 1)))
    if (void* block = crash_malloc(size, alignment)) return block;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (!alignment || (alignment & (alignment - 1)) || alignment % sizeof(void*)) return EINVAL;
  const int saved = errno;
  void* block = memalign(alignment, size);
  if (!block) return ENOMEM;
  errno = saved;
  *out = block;
  return 0;
}

void* valloc(size_t size) noexcept {
  if (__builtin_expect(handling(), 0))
    if (void* block = crash_malloc(size, kPage)) return block;
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  if (__builtin_expect(handling(), 0))
    if (void* block = crash_malloc((size + kPage - 1) & ~(kPage - 1), kPage)) return block;
  return __libc_pvalloc(size);
}

}  // extern "C"
