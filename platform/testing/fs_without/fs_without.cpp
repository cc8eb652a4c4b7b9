// Preloaded into a test's child (LD_PRELOAD), makes the files it reaches look as a file
// system without some properties keeps them, whatever the temp folder's file system is:
// KQ_FS_WITHOUT lists "user_xattr" (user.* extended attributes refused with ENOTSUP, as
// a file system mounted without them refuses them) and "birth_time" (statx reports no
// STATX_BTIME). The calls reach the real ones otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool without(const char* property) {
  const char* list = std::getenv("KQ_FS_WITHOUT");
  if (!list) return false;
  const size_t n = std::strlen(property);
  for (const char* p = std::strstr(list, property); p; p = std::strstr(p + 1, property))
    if ((p == list || p[-1] == ',') && (p[n] == 0 || p[n] == ',')) return true;
  return false;
}

bool refused(const char* name) {
  if (name && std::strncmp(name, "user.", 5) == 0 && without("user_xattr")) {
    errno = ENOTSUP;
    return true;
  }
  return false;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int statx(int dirfd, const char* path, int flags, unsigned int mask,
                                                 struct statx* out) noexcept {
  static const auto next = real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  const int r = next(dirfd, path, flags, mask, out);
  if (r == 0 && without("birth_time")) {
    out->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
    out->stx_btime = {};
  }
  return r;
}

#define KQ_GET(fn, first_type)                                                                   \
  __attribute__((visibility("default"))) ssize_t fn(first_type f, const char* name, void* value, \
                                                    size_t size) noexcept {                      \
    static const auto next = real<ssize_t (*)(first_type, const char*, void*, size_t)>(#fn);     \
    return refused(name) ? -1 : next(f, name, value, size);                                      \
  }
#define KQ_SET(fn, first_type)                                                                          \
  __attribute__((visibility("default"))) int fn(first_type f, const char* name, const void* value,      \
                                                size_t size, int flags) noexcept {                      \
    static const auto next = real<int (*)(first_type, const char*, const void*, size_t, int)>(#fn);     \
    return refused(name) ? -1 : next(f, name, value, size, flags);                                      \
  }
#define KQ_REMOVE(fn, first_type)                                                              \
  __attribute__((visibility("default"))) int fn(first_type f, const char* name) noexcept {     \
    static const auto next = real<int (*)(first_type, const char*)>(#fn);                      \
    return refused(name) ? -1 : next(f, name);                                                 \
  }

KQ_GET(getxattr, const char*)
KQ_GET(lgetxattr, const char*)
KQ_GET(fgetxattr, int)
KQ_SET(setxattr, const char*)
KQ_SET(lsetxattr, const char*)
KQ_SET(fsetxattr, int)
KQ_REMOVE(removexattr, const char*)
KQ_REMOVE(lremovexattr, const char*)
KQ_REMOVE(fremovexattr, int)

}  // extern "C"
