/*
 * Implements basic_task on top of runnable: ownership by a processor, claiming for a single run,
 * cancellation, continuations and waits on task states. A processor becomes owner through
 * set_owner, and complete_now claims the task with try_claim before running it itself. The end
 * hook hands continuations to the owner (or cancels them when there is none) and tells the
 * container that the task ended. Waits and is_done read the task's state again after looking at
 * it, since the state object may change in between. The run hooks put the task's name into the
 * thread description and restore the earlier description afterwards.
 */
#include "tasklib/task.h"

#include <windows.h>

#include <vector>

#include "tasklib/task_container.h"
#include "tasklib/timeout.h"
#include "utils/critical_section_lock.h"
#include "utils/string_conv.h"

namespace tyk::tasklib {

namespace {

using set_description_function = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using get_description_function = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using set_thread_information_function = NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG);

struct description_functions {
  set_description_function set;
  get_description_function get;
};

// Looked up on the first run, as the other look-ups: older systems have neither.
const description_functions& thread_description() {
  // Both are resolved together at first use; either may be null, and each call site checks its
  // own.
  static const description_functions functions = [] {
    HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
    if (!kernel) return description_functions{nullptr, nullptr};
    return description_functions{
        reinterpret_cast<set_description_function>(GetProcAddress(kernel, "SetThreadDescription")),
        reinterpret_cast<get_description_function>(GetProcAddress(kernel, "GetThreadDescription"))};
  }();
  return functions;
}

set_thread_information_function set_thread_information() {
  static const set_thread_information_function function = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<set_thread_information_function>(GetProcAddress(ntdll, "NtSetInformationThread"))
                 : nullptr;
  }();
  return function;
}

constexpr ULONG kThreadIoPriority = 22;
constexpr ULONG kThreadPagePriority = 24;

// Its address lies inside this module, so this_module can find the module by address.
const char g_module_anchor = 0;

}  // namespace

namespace detail {

uint32_t this_module() {
  static const uint32_t module = [] {
    HMODULE handle = nullptr;
    // The module is looked up by an address inside it, without adding a reference to it.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&g_module_anchor), &handle);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  }();
  return module;
}

bool wait_for_task(task_ifc& task, universal_timeout timeout) {
  tyk::threading::steady_deadline deadline(timeout);
  std::shared_ptr<task_state_ifc> state = task.state();
  for (;;) {
    universal_timeout left = deadline.remaining();
    // Past the deadline, the answer is what the current state says, without waiting.
    if (tyk::threading::expired(left)) return state->is_signaled();
    state->wait(left);
    std::shared_ptr<task_state_ifc> current = task.state();
    // If the task's state was replaced during the wait, the loop waits again on the new state with
    // the time left.
    if (current == state) return state->is_signaled();
    state = std::move(current);
  }
}

std::shared_ptr<task_with_value<void>> as_void_task(const std::shared_ptr<basic_task>& task) {
  // Null when the task is not a task_with_value<void>.
  return std::dynamic_pointer_cast<task_with_value<void>>(task);
}

void task_result_base::check_result() {
  // Waits without a limit only when no value is stored yet.
  if (!value_stored_.load(std::memory_order_acquire)) wait(universal_timeout::never());
  if (std::exception_ptr failure = stored_exception()) {
    // Fetching the failure marks it as observed, so the destructor does not report it again.
    mark_exception_observed();
    std::rethrow_exception(failure);
  }
  // Reached when the run ended without a failure and without storing a value.
  if (!value_stored_.load(std::memory_order_acquire)) throw return_value_not_stored_yet();
}

std::exception_ptr task_result_base::get_exception() {
  std::exception_ptr failure = stored_exception();
  if (failure) mark_exception_observed();
  return failure;
}

}  // namespace detail

basic_task::basic_task(const std::string& name, uint32_t creator_module)
    : runnable(detail::get_tasks_core_module()->create_task_state(), name), creator_module_(creator_module) {
  InitializeCriticalSection(&owner_lock_);
  InitializeCriticalSection(&continuation_lock_);
}

basic_task::~basic_task() {
  DeleteCriticalSection(&continuation_lock_);
  DeleteCriticalSection(&owner_lock_);
}

std::shared_ptr<task_container_low_level_ifc> basic_task::container() { return container_.lock(); }

void basic_task::set_owner(const std::shared_ptr<task_processor_ifc>& owner) {
  tyk::critical_section_lock lock(&owner_lock_);
  std::shared_ptr<task_processor_ifc> current = owner_.lock();
  // Setting the same owner again, or replacing an expired one, is allowed; a different live owner
  // throws.
  if (current && current != owner) throw task_is_already_submitted();
  owner_ = owner;
  TYK_SANITIZER_RELEASE(this);  // the processor takes the task: see try_claim
}

std::shared_ptr<task_processor_ifc> basic_task::owner() {
  tyk::critical_section_lock lock(&owner_lock_);
  return owner_.lock();
}

std::shared_ptr<task_processor_ifc> basic_task::take_owner() {
  tyk::critical_section_lock lock(&owner_lock_);
  std::shared_ptr<task_processor_ifc> current = owner_.lock();
  // Clearing the owner makes later calls return null, so only the first caller gets the owner and
  // withdraws the task.
  owner_.reset();
  return current;
}

std::shared_ptr<task_state_ifc> basic_task::state() {
  tyk::critical_section_lock lock(&task_lock_);
  return state_;
}

bool basic_task::try_claim() {
  // The processor hands the task over to its thread unseen by a thread sanitizer.
  TYK_SANITIZER_ACQUIRE(this);
  tyk::critical_section_lock lock(&task_lock_);
  // The first caller wins; every later call returns false.
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void basic_task::set_statistics(const runnable_statistics& statistics) {
  tyk::critical_section_lock lock(&task_lock_);
  statistics_ = statistics;
}

runnable_statistics basic_task::statistics() {
  tyk::critical_section_lock lock(&task_lock_);
  return statistics_;
}

bool basic_task::cancel() {
  // When the base cancellation answers true, nothing more is done; otherwise priorities are
  // restored and the task is completed here, unless it was already claimed.
  if (cancellation_base::cancel()) return true;
  restore_thread_priorities();
  complete_now();
  return false;
}

void basic_task::restore_thread_priorities() {
  HANDLE thread = state()->executing_thread();
  // Nothing is done without a thread handle, or for a thread already at normal priority or above.
  if (!thread || GetThreadPriority(thread) >= THREAD_PRIORITY_NORMAL) return;
  SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
  if (set_thread_information_function set = set_thread_information()) {
    ULONG page_priority = 5, io_priority = 2;
    set(thread, kThreadPagePriority, &page_priority, sizeof(page_priority));
    set(thread, kThreadIoPriority, &io_priority, sizeof(io_priority));
  }
}

void basic_task::complete_now() {
  if (!try_claim()) return;
  // Withdraws the task from the processor that held it, then runs it on this thread with
  // completion signalled.
  if (std::shared_ptr<task_processor_ifc> owner = take_owner()) owner->withdraw(as_task_ifc());
  run(true);
}

void basic_task::submit(const std::shared_ptr<task_container_low_level_ifc>& container) {
  // The container is held weakly; a null container only clears the link.
  container_ = container;
  if (container) container->add(as_task_ifc());
}

bool basic_task::wait(universal_timeout timeout) { return state()->wait(timeout); }

bool basic_task::is_done() {
  std::shared_ptr<task_state_ifc> asked = state();
  while (asked->is_signaled()) {
    std::shared_ptr<task_state_ifc> current = state();
    if (current == asked) return true;
    asked = std::move(current);
  }
  return false;
}

void basic_task::append(const std::shared_ptr<basic_task>& continuation) {
  {
    tyk::critical_section_lock lock(&continuation_lock_);
    // Under the lock, a continuation either joins the list before the end hook takes it or sees
    // ended_ and is handled here, so none is lost or handled twice.
    if (!ended_) {
      continuations_.push_back(continuation);
      return;
    }
  }
  handle_continuation(continuation, owner());
}

void basic_task::handle_continuation(const std::shared_ptr<basic_task>& continuation,
                                     const std::shared_ptr<task_processor_ifc>& owner) {
  if (!owner) {
    // Without an owner there is no processor to submit to, so the continuation is cancelled.
    continuation->cancel();
    return;
  }
  continuation->prepare_continuation();
  owner->submit(continuation->as_task_ifc(), false);
}

void basic_task::on_run_begin() {
  const description_functions& names = thread_description();
  try {
    saved_description_.clear();
    if (names.get) {
      PWSTR text = nullptr;
      // The system allocates the text, and it is freed whenever one was returned.
      if (SUCCEEDED(names.get(GetCurrentThread(), &text)) && text) saved_description_ = text;
      if (text) LocalFree(text);
    }
    std::wstring description = to_wide<char>(runnable_name().c_str(), -1, 65001);
    // An earlier description is kept as a prefix; for example, "worker" and task "load" give
    // "worker - load".
    if (!saved_description_.empty()) description = saved_description_ + L" - " + description;
    if (names.set) names.set(GetCurrentThread(), description.c_str());
  } catch (const std::exception&) {
    // The description is only a help.
  }
  // Entered after the description is set, so the body sees this task as its cancellation context;
  // on_run_end leaves it first.
  if (task_cancellation_context* context = detail::this_task_cancellation()) context->enter(this);
}

void basic_task::on_run_end(const std::shared_ptr<runnable>& self) {
  if (task_cancellation_context* context = detail::this_task_cancellation()) context->leave(this);
  std::shared_ptr<task_processor_ifc> processor = owner();
  std::deque<std::shared_ptr<basic_task>> taken;
  {
    tyk::critical_section_lock lock(&continuation_lock_);
    ended_ = true;
    taken.swap(continuations_);
  }
  // Continuations go to the owner as it is at the end of the run, outside the lock.
  for (const auto& continuation : taken) handle_continuation(continuation, processor);
  if (std::shared_ptr<task_container_low_level_ifc> kept_by = container())
    kept_by->task_ended(std::shared_ptr<task_ifc>(self, this));
  try {
    // Restores the description saved at run begin, which is empty if there was none.
    if (set_description_function set = thread_description().set) set(GetCurrentThread(), saved_description_.c_str());
  } catch (const std::exception&) {
  }
}

std::shared_ptr<keep_registered> basic_task::link_outer_cancellation() {
  cancellation_ifc* target = detail::linked_outer_cancellation();
  if (!target) return {};
  // Cancelling this task cancels the outer target; the check after registering covers a
  // cancellation that came before the callback existed.
  std::shared_ptr<keep_registered> cookie =
      this_task::register_cancellation_callback_without_cancelation_check([target] { target->cancel(); });
  if (is_canceled()) target->cancel();
  return cookie;
}

bool basic_task::begin_body(bool check_cancellation) {
  // Read before the cancellation check, so end_body checks impersonation only for a body that
  // began without it.
  bool impersonating = thread_is_impersonating();
  if (check_cancellation && this_task::is_cancellation_requested()) throw canceled_exception();
  return impersonating;
}

void basic_task::end_body(bool was_impersonating) {
  // A body that began impersonating is left as it is.
  if (!was_impersonating) report_and_swallow([this] { impersonation_check(); });
}

task<void> make_ended_task_void(const std::shared_ptr<task_processor_ifc>& processor) {
  class ended_task_impl final : public detail::task_with_value<void> {
   public:
    ended_task_impl() : task_with_value<void>(std::string(), detail::this_module()) {}

   protected:
    // Nothing to do, and so nothing missing: get() returns instead of reporting no value.
    void body() override { set_value_stored(); }
  };
  auto ended = std::make_shared<ended_task_impl>();
  // Handed straight to the processor's execute; the body only marks the value as stored.
  processor->execute(ended->as_task_ifc(), true);
  return ended;
}

}  // namespace tyk::tasklib
