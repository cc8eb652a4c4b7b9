// A process-wide instance created on first use and torn down at the runtime's exit;
// after the teardown get throws tyk::exceptions::fatal "Singleton already destroyed".
// Lives in static storage (all fields start zero); the owner registers teardown with
// atexit from a static initialiser.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "exceptions/exceptions.h"
#include "utils/critical_section_lock.h"

namespace tyk {

namespace lifetime::impl {
// A critical section that is deleted with its last owner.
std::shared_ptr<CRITICAL_SECTION> make_shared_critical_section();
[[noreturn]] void throw_singleton_destroyed();
}  // namespace lifetime::impl

template <class T>
class process_singleton {
 public:
  static constexpr uintptr_t torn_down = 0xA552F188;

  std::shared_ptr<T> get() {
    if (auto* box = ref(instance_).load(std::memory_order_acquire)) return *box;
    if (ref(state_).load(std::memory_order_acquire) == torn_down) lifetime::impl::throw_singleton_destroyed();
    auto* lock_box = ref(lock_).load(std::memory_order_acquire);
    if (!lock_box) {
      auto* mine = new std::shared_ptr<CRITICAL_SECTION>(lifetime::impl::make_shared_critical_section());
      if (ref(lock_).compare_exchange_strong(lock_box, mine, std::memory_order_acq_rel)) {
        lock_box = mine;
      } else {
        delete mine;
      }
    }
    std::shared_ptr<CRITICAL_SECTION> lock = *lock_box;
    tyk::critical_section_lock hold(lock.get());
    auto* box = ref(instance_).load(std::memory_order_acquire);
    if (!box) {
      box = new std::shared_ptr<T>(std::make_shared<T>());
      ref(instance_).exchange(box, std::memory_order_acq_rel);
    }
    return *box;
  }

  // A copy of the instance taken before stays valid until released.
  void teardown() {
    ref(state_).store(torn_down, std::memory_order_release);
    delete ref(lock_).exchange(nullptr, std::memory_order_acq_rel);
    delete ref(instance_).exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  template <class F>
  static std::atomic_ref<F> ref(F& field) {
    return std::atomic_ref<F>(field);
  }

  uintptr_t state_;
  std::shared_ptr<CRITICAL_SECTION>* lock_;
  std::shared_ptr<T>* instance_;
};

}  // namespace tyk
