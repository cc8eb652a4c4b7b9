// Cancellation in the task library: the cancellation objects (every task is one), the
// cookies whose release undoes a registration, and the exceptions of the library.
//
//   auto cookie = tyk::tasklib::register_cancellation_callback(task.get(), [&] { stop(); });
//   // stop() runs on the cancelling thread when the task is cancelled while the cookie lives
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "exceptions/exceptions.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::exceptions {

// Thrown values that callers treat apart from failures: no std::exception, so a handler
// that catches std::exception first never mistakes one for a failure.
class special_handlig_exception_base {
 public:
  virtual ~special_handlig_exception_base() = default;
};

}  // namespace tyk::exceptions

namespace tyk::tasklib {

// Thrown out of the body of a task that was cancelled; never reported as a failure.
class canceled_exception : public tyk::exceptions::special_handlig_exception_base {};

// "Return value of task has not been stored yet."
class return_value_not_stored_yet : public tyk::exceptions::error {
 public:
  return_value_not_stored_yet();
};

// "The task was already submitted."
class task_is_already_submitted : public tyk::exceptions::error {
 public:
  task_is_already_submitted();
};

// Cancelled once, for good. Callbacks run on the cancelling thread, in registration
// order, while the record's (re-entrant) lock is held, so a callback may unregister
// itself or others; one unregistered by an earlier callback is not called.
class cancellation_base : public cancellation_ifc {
 public:
  cancellation_base();
  ~cancellation_base() override;
  cancellation_base(const cancellation_base&) = delete;
  cancellation_base& operator=(const cancellation_base&) = delete;

  void* query(const GUID& id) override;
  bool cancel() override;
  bool is_canceled() override { return canceled_.load(std::memory_order_acquire) != 0; }
  // Appends; whether it was cancelled already is not looked at.
  void register_callback(cancellation_callback* callback) override;
  // Removes the first occurrence; an unknown callback is ignored.
  void unregister_callback(cancellation_callback* callback) override;

 private:
  std::atomic<uint8_t> canceled_{0};
  CRITICAL_SECTION lock_;
  std::vector<cancellation_callback*> callbacks_;
};

// A cookie that calls `undo` once when its last owner lets go.
template <class F>
std::shared_ptr<keep_registered> make_reg_cookie(F undo) {
  class keep_registered_type final : public tyk::sdk::implements<keep_registered_type, keep_registered> {
   public:
    explicit keep_registered_type(F f) : undo_(std::move(f)) {}
    ~keep_registered_type() override { undo_(); }
    keep_registered_type(const keep_registered_type&) = delete;
    keep_registered_type& operator=(const keep_registered_type&) = delete;

   private:
    F undo_;
  };
  return std::make_shared<keep_registered_type>(std::move(undo));
}

namespace detail {

template <class F>
class callback_impl final : public cancellation_callback {
 public:
  explicit callback_impl(F f) : f_(std::move(f)) {}
  void on_cancel(cancellation_ifc*) override { f_(); }

 private:
  F f_;
};

// The calling thread's cancellation context of the task core (null when it gives none).
task_cancellation_context* this_task_cancellation();
// The cancellation the running task is linked to through that context, or null.
cancellation_ifc* linked_outer_cancellation();

// Registers `f` with a cancellation or a context; the cookie unregisters and frees it.
template <class Source, class F>
std::shared_ptr<keep_registered> register_callback_with(Source* source, F f) {
  auto* callback = new callback_impl<F>(std::move(f));
  source->register_callback(callback);
  return make_reg_cookie([source, callback] {
    source->unregister_callback(callback);
    delete callback;
  });
}

}  // namespace detail

// Calls `f` when `source` is cancelled while the cookie lives; an empty cookie for a null
// source. A source cancelled already never calls it.
template <class F>
std::shared_ptr<keep_registered> register_cancellation_callback(cancellation_ifc* source, F f) {
  if (!source) return {};
  return detail::register_callback_with(source, std::move(f));
}

namespace this_task {

// Calls `f` when the task the calling thread runs is cancelled while the cookie lives.
// Whether it is cancelled already is not looked at: a caller that cares asks first.
template <class F>
std::shared_ptr<keep_registered> register_cancellation_callback_without_cancelation_check(F f) {
  task_cancellation_context* context = detail::this_task_cancellation();
  if (!context) return {};
  return detail::register_callback_with(context, std::move(f));
}

// Whether the task the calling thread runs is cancelled.
bool is_cancellation_requested();

}  // namespace this_task

}  // namespace tyk::tasklib
