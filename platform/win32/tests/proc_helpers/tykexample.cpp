// A maker's library stand-in for the module tests: one exported factory.
#include <cstdint>

namespace {

struct Example {
  uint32_t magic = 0x7E57AB1E;
  int loads = 0;
};

Example g_example;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* tykexample_create() {
  ++g_example.loads;
  return &g_example;
}
