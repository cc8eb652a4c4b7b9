// A library built with the framework: its objects take part in the program's exit order.
#include <cstdio>

#include "lifetime/lifetime_object.h"

namespace {
struct Logged {
  ~Logged() {
    std::fputs("destroy module 201004\n", stdout);
    std::fflush(stdout);
  }
};
tyk::lifetime::lifetime_object<Logged> object;
}  // namespace

extern "C" __attribute__((visibility("default"))) void exit_module_start() { object.get(201004); }
