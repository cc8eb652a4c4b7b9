// A process-wide object created on first use by exactly one thread and destroyed at
// process end by an at-exit node of a given order:
//
//   static tyk::lifetime::lifetime_object<Foo> s_foo;   // static storage only
//   Foo* foo = s_foo.get();                             // new Foo, order 200999
//   Foo* bar = s_bar.get([] { return new Bar(1); }, [](Bar* b) { delete b; }, 301001);
//
// Concurrent callers wait for the creation. A creation that throws is recorded: every
// later get rethrows that exception. After destruction get throws object_already_destroyed.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"

namespace tyk::lifetime {

class object_creation_error : public tyk::exceptions::error {
 public:
  object_creation_error();
};

class object_already_destroyed : public tyk::exceptions::error {
 public:
  object_already_destroyed();
};

namespace impl {

// Counted by the creating monitor and every waiting thread; the last reference closes
// the event and frees the record.
struct creation_record {
  std::atomic<uint32_t> references;
  HANDLE event;  // manual reset, set when the creation ended
};

// Stands for a failed creation in the state word and for an ended creation in the
// creation record field; never an object or a record.
extern const unsigned char creation_sentinel_byte;
inline void* creation_sentinel() { return const_cast<unsigned char*>(&creation_sentinel_byte); }

// Lives inside a zero-initialised lifetime_object: all fields start null.
class lifetime_creation_monitor_holder {
 public:
  // True when the caller must create the object. Otherwise `record` receives a counted
  // reference to the running creation (null when it has ended already).
  bool try_begin_creation(creation_record*& record);
  // Ends a creation with the object or creation_sentinel(); wakes the waiters.
  void set_created(void* object);
  // The object; throws object_already_destroyed, or the recorded creation failure.
  void* get_created();
  // Keeps the exception that ended a failed creation.
  void record_failure(std::exception_ptr failure);
  // At exit: drops the failure record and takes the object out (null when none).
  void* take_for_destroy();

 private:
  void* state_;
  std::exception_ptr* failure_;
  creation_record* creation_;
};

void release(creation_record* record);
void wait_for(creation_record* record);
[[noreturn]] void throw_not_static();

template <class T, class Destroy>
class at_exit_action_node final : public at_exit_action_node_base {
 public:
  at_exit_action_node(uint32_t order, lifetime_creation_monitor_holder* monitor, Destroy destroy)
      : order_(order), monitor_(monitor), destroy_(std::move(destroy)) {}
  uint32_t order() const override { return order_; }
  void run() override {
    if (void* object = monitor_->take_for_destroy()) destroy_(static_cast<T*>(object));
  }

 private:
  uint32_t order_;
  lifetime_creation_monitor_holder* monitor_;
  Destroy destroy_;
};

}  // namespace impl

template <class T>
class lifetime_object {
 public:
  T* get(uint32_t order = order::default_order) {
    return get([] { return new T; }, [](T* object) { delete object; }, order);
  }

  template <class Create>
    requires std::is_invocable_r_v<T*, Create&>
  T* get(Create create, uint32_t order = order::default_order) {
    return get(std::move(create), [](T* object) { delete object; }, order);
  }

  template <class Create, class Destroy>
    requires std::is_invocable_r_v<T*, Create&> && std::is_invocable_v<Destroy&, T*>
  T* get(Create create, Destroy destroy, uint32_t order) {
    if (guard()) impl::throw_not_static();
    if (std::atomic_ref<impl::lifetime_creation_monitor_holder*>(published_).load(std::memory_order_acquire))
      return static_cast<T*>(monitor_.get_created());
    impl::creation_record* record = nullptr;
    if (!monitor_.try_begin_creation(record)) {
      if (record) impl::wait_for(record);
      return static_cast<T*>(monitor_.get_created());
    }
    create_once(create, destroy, order);
    return static_cast<T*>(monitor_.get_created());
  }

 private:
  template <class Create, class Destroy>
  void create_once(Create& create, Destroy& destroy, uint32_t order) {
    T* object = nullptr;
    bool ended = false;
    try {
      try {
        object = create();
      } catch (...) {
        monitor_.record_failure(std::current_exception());
        throw;
      }
      object_ = object;
      if (guard()) impl::throw_not_static();
      impl::register_at_exit_node(new impl::at_exit_action_node<T, Destroy>(order, &monitor_, destroy));
      ended = true;
      monitor_.set_created(object);
      publish();
    } catch (...) {
      if (!ended) {
        if (object) destroy(object);
        monitor_.set_created(impl::creation_sentinel());
        publish();
      }
      throw;
    }
  }

  bool guard() const { return *static_cast<const volatile uintptr_t*>(&guard_) != 0; }
  void publish() {
    std::atomic_ref<impl::lifetime_creation_monitor_holder*>(published_).store(&monitor_, std::memory_order_release);
  }

  // No initialisers: the object must live in zero-initialised static storage.
  T* object_;
  impl::lifetime_creation_monitor_holder monitor_;
  uintptr_t guard_;  // written by nobody; not zero outside static storage
  impl::lifetime_creation_monitor_holder* published_;
};

}  // namespace tyk::lifetime
