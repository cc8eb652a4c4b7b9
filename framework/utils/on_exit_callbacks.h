// On-exit callbacks: a priority-ordered list kept by the main executable and run when
// its main ends (from the tyk::main at-exit actions), reached by every module of the
// process through the executable's export "onexit_register_connector_zentu_2". Higher
// priorities run first; among equal priorities the newest runs first.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace tyk::storage {

// Set by static initialisation; until then the store is not available.
extern uint64_t process_start_tick;

class callback_store;

struct callback_cookie {
  uint32_t id = 0;  // 0: empty
  std::weak_ptr<callback_store> store;
};

class callback_store : public std::enable_shared_from_this<callback_store> {
 public:
  virtual ~callback_store() = default;
  // Removes the registration (pending, or else already run) and empties the cookie.
  virtual void unregister(callback_cookie& cookie) = 0;
};

namespace detail {

class on_exit_callback_store final : public callback_store {
 public:
  on_exit_callback_store();
  ~on_exit_callback_store() override;
  on_exit_callback_store(const on_exit_callback_store&) = delete;
  on_exit_callback_store& operator=(const on_exit_callback_store&) = delete;

  // `module` is any address inside the registering module, which is kept loaded while
  // its callback runs.
  callback_cookie add(std::function<void()> callback, const void* module, uint32_t priority);
  void unregister(callback_cookie& cookie) override;
  // Runs the pending callbacks, highest priority first, each outside the lock. Throws
  // tyk::exceptions::error when a callback's module is gone, or what a callback threw;
  // the callbacks behind it stay pending.
  void run_all();

 private:
  struct entry {
    std::function<void()> callback;
    const void* module;
    uint32_t priority;
    uint32_t id;
  };
  CRITICAL_SECTION lock_;
  std::atomic<uint32_t> last_id_{0};
  std::list<entry> pending_;   // descending priority, newest first among equals
  std::list<entry> executed_;
};

}  // namespace detail

// What the connector hands to the registering module; release() deletes it, which
// unregisters the callback while the store lives.
class callback_cookie_holder_ifc {
 public:
  virtual ~callback_cookie_holder_ifc() = default;
  virtual void release() = 0;
  virtual uint32_t id() const = 0;
};

class callback_cookie_holder final : public callback_cookie_holder_ifc {
 public:
  explicit callback_cookie_holder(callback_cookie cookie) : cookie_(std::move(cookie)) {}
  ~callback_cookie_holder() override;
  void release() override { delete this; }
  uint32_t id() const override { return cookie_.id; }

 private:
  callback_cookie cookie_;
};

// On the registering module's side.
struct callback_data {
  std::function<void()> function;
};
void invoke_callback_data(void* data);

// Keeps the registration and the callback's function alive; destroying it unregisters.
class callback_cookie_wrapper {
 public:
  callback_cookie_wrapper(callback_cookie_holder_ifc* holder, std::shared_ptr<callback_data> data)
      : holder_(holder), data_(std::move(data)) {}
  ~callback_cookie_wrapper();
  callback_cookie_wrapper(const callback_cookie_wrapper&) = delete;
  callback_cookie_wrapper& operator=(const callback_cookie_wrapper&) = delete;

 private:
  std::atomic<callback_cookie_holder_ifc*> holder_;
  std::shared_ptr<callback_data> data_;
};

using onexit_register_connector = callback_cookie_holder_ifc* (*)(void (*invoke)(void*), void* context,
                                                                   const void* module, uint32_t priority);

// Registers through the main executable's connector; empty when the store is not
// available yet. Throws tyk::exceptions::error when the executable has no connector.
std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(const void* module, uint32_t priority,
                                                                   std::function<void()> callback);

// This module's store (the one that matters is the executable's); empty until static
// initialisation has set process_start_tick.
std::shared_ptr<detail::on_exit_callback_store> get_on_exit_callback_store();

}  // namespace tyk::storage
