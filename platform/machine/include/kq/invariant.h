// A rule the code relies on, checked in every build: the tests run the build that ships,
// so a check that only debug builds make would be checked by nothing. Keep each one cheap
// (a comparison, an atomic load) and on paths that are not the hot loop's inner step.
#pragma once
#include <cstdio>
#include <cstdlib>

namespace kq {

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace kq

#define KQ_INVARIANT(cond) ((cond) ? void(0) : ::kq::invariant_failed(#cond, __FILE__, __LINE__))
