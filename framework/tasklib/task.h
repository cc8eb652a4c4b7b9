// Tasks: reference-counted runnables that wrap a callable and that the task core runs.
//
//   auto t = tyk::tasklib::make_task("load settings", [] { return load(); });
//   t->submit(container->low_level());                       // optional: track it
//   tyk::tasklib::get_default_task_processor()->submit(t, false);
//   auto settings = t->get();                                 // waits; rethrows a failure
//
// A task runs at most once: whoever claims it first (a worker, an inline execution, or
// a cancellation, which runs it at once without its callable) runs it. While it runs it
// is the current cancellation of its thread and names the thread after itself.
#pragma once
#include <windows.h>

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "tasklib/runnable.h"
#include "tasklib/tasks_module.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

class basic_task : public runnable, public task_ifc {
 public:
  ~basic_task() override;

  // task_ifc
  const void* implementation_tag() const override { return &tyk::sdk::tag_of<basic_task>::value; }
  int interface_version() const override { return task_ifc::version; }
  std::string name() override { return runnable_name(); }
  uint32_t creator_module() override { return creator_module_; }
  std::shared_ptr<task_container_low_level_ifc> container() override;
  void run(bool notify) override { runnable::run(notify); }
  void set_owner(const std::shared_ptr<task_processor_ifc>& owner) override;
  std::shared_ptr<task_processor_ifc> owner() override;
  std::shared_ptr<task_processor_ifc> take_owner() override;
  std::shared_ptr<task_state_ifc> state() override;
  bool try_claim() override;
  void set_queue(task_queue_ifc* queue) override { queue_ = queue; }
  void add_statistics(const thread_times_sample& begin, const thread_times_sample& end) override {
    add_run_statistics(begin, end);
  }
  void set_statistics(const runnable_statistics& statistics) override;
  runnable_statistics statistics() override;

  // Cancels (true when it was cancelled already); a task nobody runs yet runs at once
  // on this thread, without its callable.
  bool cancel() override;
  // Claims the task, takes it from its processor and runs it on this thread.
  virtual void complete_now();

  // Remembers the container (replacing an earlier one) and adds the task to it.
  void submit(const std::shared_ptr<task_container_low_level_ifc>& container);
  // Waits for the completion state; true when the task completed in time.
  bool wait(universal_timeout timeout);
  bool is_done();
  // Runs `continuation` on this task's processor after this task ended; cancels it
  // instead when this task has no processor.
  void append(const std::shared_ptr<basic_task>& continuation);

  // This task as the engine sees it.
  std::shared_ptr<task_ifc> as_task_ifc() { return std::shared_ptr<task_ifc>(shared_from_this(), this); }

 protected:
  basic_task(const std::string& name, uint32_t creator_module);

  void on_run_begin() override;
  void on_run_end(const std::shared_ptr<runnable>& self) override;
  std::shared_ptr<keep_registered> link_outer_cancellation() override;
  virtual void prepare_continuation() {}

  // The bracket of a body: whether the thread impersonated before, and a cancellation
  // check (canceled_exception); then, after the work, the impersonation check.
  bool begin_body(bool check_cancellation);
  void end_body(bool was_impersonating);

 private:
  void handle_continuation(const std::shared_ptr<basic_task>& continuation,
                           const std::shared_ptr<task_processor_ifc>& owner);
  void restore_thread_priorities();

  uint32_t creator_module_;
  std::weak_ptr<task_container_low_level_ifc> container_;
  task_queue_ifc* queue_ = nullptr;
  CRITICAL_SECTION owner_lock_;
  std::weak_ptr<task_processor_ifc> owner_;
  CRITICAL_SECTION continuation_lock_;
  std::deque<std::shared_ptr<basic_task>> continuations_;
  bool ended_ = false;
  std::wstring saved_description_;
};

namespace detail {

// The image base of the task library's module, as a task's creator.
uint32_t this_module();

// Waits for a task's state with a time-out (re-reading the state when it changed).
bool wait_for_task(task_ifc& task, universal_timeout timeout);

// What every task with a result shares: whether the value is stored, and the caller's
// check of it.
class task_result_base : public basic_task {
 public:
  std::exception_ptr get_exception();

 protected:
  using basic_task::basic_task;
  void set_value_stored() { value_stored_.store(true, std::memory_order_release); }
  // Waits for the task when no value is stored yet; rethrows the stored failure (then
  // seen by a caller); return_value_not_stored_yet when there is neither.
  void check_result();

 private:
  std::atomic<bool> value_stored_{false};
};

template <class T>
class task_with_value : public task_result_base {
 public:
  T get() {
    check_result();
    return value_;
  }

 protected:
  using task_result_base::task_result_base;
  void store_value(T value) { value_ = std::move(value); }

 private:
  T value_{};
};

template <>
class task_with_value<void> : public task_result_base {
 public:
  void get() { check_result(); }

 protected:
  using task_result_base::task_result_base;
};

// Runs a callable F; T is what it returns.
template <class T, class F>
class task_with_proc final : public task_with_value<T> {
 public:
  task_with_proc(const std::string& name, uint32_t creator, F f) : task_with_value<T>(name, creator), f_(std::move(f)) {}

 protected:
  void body() override {
    bool impersonating = this->begin_body(true);
    if constexpr (std::is_void_v<T>) {
      f_();
    } else {
      this->store_value(f_());
    }
    this->end_body(impersonating);
    this->set_value_stored();
  }

 private:
  F f_;
};

// Runs F with its antecedent A once A ended, on A's processor.
template <class A, class T, class F>
class appended_task final : public task_with_value<T> {
 public:
  appended_task(const std::string& name, uint32_t creator, const std::shared_ptr<A>& antecedent, F f)
      : task_with_value<T>(name, creator), antecedent_(antecedent), f_(std::move(f)) {}

 protected:
  void prepare_continuation() override { pinned_ = antecedent_.lock(); }
  void body() override {
    bool impersonating = this->begin_body(false);
    std::shared_ptr<A> antecedent = antecedent_.lock();
    if constexpr (std::is_void_v<T>) {
      f_(antecedent);
    } else {
      this->store_value(f_(antecedent));
    }
    pinned_.reset();
    this->end_body(impersonating);
    this->set_value_stored();
  }

 private:
  std::weak_ptr<A> antecedent_;
  std::shared_ptr<A> pinned_;
  F f_;
};

std::shared_ptr<task_with_value<void>> as_void_task(const std::shared_ptr<basic_task>& task);

}  // namespace detail

// The value handle of a task whose callable returns T.
template <class T>
using task = std::shared_ptr<detail::task_with_value<T>>;

// A task running `f` (not added to a container, not handed to the engine).
template <class F>
task<std::invoke_result_t<F&>> make_task(const std::string& name, F f, uint32_t creator_module = detail::this_module()) {
  using T = std::invoke_result_t<F&>;
  return std::make_shared<detail::task_with_proc<T, F>>(name, creator_module, std::move(f));
}

// A continuation of `antecedent` running `f(antecedent)` on its processor after it ended.
template <class A, class F>
task<std::invoke_result_t<F&, const std::shared_ptr<A>&>> append_task(const std::shared_ptr<A>& antecedent,
                                                                    const std::string& name, F f) {
  using T = std::invoke_result_t<F&, const std::shared_ptr<A>&>;
  auto continuation = std::make_shared<detail::appended_task<A, T, F>>(name, detail::this_module(), antecedent,
                                                                       std::move(f));
  antecedent->append(continuation);
  return continuation;
}

// A task that has already ended: executed at once on this thread by the processor.
task<void> make_ended_task_void(const std::shared_ptr<task_processor_ifc>& processor);

}  // namespace tyk::tasklib
