#include "tyk/mi/exportable.h"

#include <windows.h>

#include <atomic>

namespace tyk::mi {

namespace {

// Low half: live modules; high half: live interface objects.
std::atomic<uint64_t> g_counts{0};

int32_t modules_of(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
int32_t objects_of(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word >> 32)); }

}  // namespace

namespace detail {

int32_t update_object_counts(int32_t module_delta, int32_t object_delta) {
  uint64_t old = g_counts.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    uint32_t modules = static_cast<uint32_t>(modules_of(old) + module_delta);
    uint32_t objects = static_cast<uint32_t>(objects_of(old) + object_delta);
    next = (static_cast<uint64_t>(objects) << 32) | modules;
  } while (!g_counts.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  return modules_of(old);
}

int32_t live_modules() { return modules_of(g_counts.load(std::memory_order_acquire)); }
int32_t live_objects() { return objects_of(g_counts.load(std::memory_order_acquire)); }

}  // namespace detail

IModule::IModule() { detail::update_object_counts(1, 0); }

IModule::~IModule() {
  if (detail::update_object_counts(-1, 0) != 1) return;
  // The last module: give the other objects (this one still counts) a moment to go.
  for (int i = 0; i < 10 && detail::live_objects() > 1; ++i) Sleep(1);
}

}  // namespace tyk::mi
