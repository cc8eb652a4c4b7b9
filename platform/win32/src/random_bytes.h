// Bytes from the kernel's random source, for every random API of the stand-in.
#pragma once
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace kq::win32 {

// False only when the kernel refuses (no source at all).
inline bool random_bytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace kq::win32
