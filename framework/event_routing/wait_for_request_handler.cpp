/*
 * Keeps a request waiting until some handler takes it. wait_for_request_handler tries once, then
 * builds a wait object that subscribes to handler announcements and endpoint connections; each
 * announcement or connection makes it try again under its lock. The first try that settles, a
 * time-out or a cancellation runs complete. complete calls the callback and moves the task,
 * time-out and self-reference into a finishing record, whose destructor ends the task after the
 * lock is released. The task cannot be claimed until finish has run, so its body only rethrows the
 * kept failure or stores the value.
 */
#include "event_routing/wait_for_request_handler.h"

#include "event_routing/requests.h"
#include "lifetime/shared_critical_section.h"
#include "log/log.h"
#include "serialization/data_holders.h"
#include "tasklib/schedule.h"
#include "utils/critical_section_lock.h"

namespace tyk::event_routing {

namespace {

constexpr tyk::log::area_tag kTag("routing");
constexpr char kOwner[] = "event_routing::wait_for_request_handler_data";

// Sets or takes the task reference under the process's shared lock.
void swap_task(std::shared_ptr<wait_for_request_handler_task>& slot,
               std::shared_ptr<wait_for_request_handler_task>& value) {
  tyk::critical_section_lock hold(&tyk::lifetime::shared_critical_section());
  slot.swap(value);
}

// One attempt at the request, as the first try and every check make it.
bool attempt(const std::string& name, const data_holder& input, const routing_parameters& parameters,
             std::exception_ptr& failure, mutable_data_holder& output, mutable_data_holder& error) {
  try {
    SendRequest(name, input, output, error, parameters);
    return true;
  } catch (const request_was_not_processed&) {
    return false;
  } catch (const std::exception&) {
    failure = std::current_exception();
    return true;
  }
}

}  // namespace

// What complete leaves to be done outside the wait's lock.
struct wait_for_request_handler_data::finishing {
  std::shared_ptr<wait_for_request_handler_task> task;
  std::exception_ptr failure;
  std::shared_ptr<wait_for_request_handler_data> keep_alive;
  tyk::tasklib::task<void> timeout;

  // check and cancel declare this record before their lock guard, so it is destroyed after the
  // guard releases lock_ and the task is finished outside the wait's lock.
  ~finishing() {
    if (task) task->finish(failure);
    // The time-out is no longer needed: take it off the schedule now.
    if (timeout) timeout->cancel();
    // keep_alive goes last: the wait may end here.
  }
};

wait_for_request_handler_data::wait_for_request_handler_data(const std::string& name, const data_holder& input,
                                                             const routing_parameters& parameters)
    : name_(name), input_(input), parameters_(parameters) {
  InitializeCriticalSection(&lock_);
}

wait_for_request_handler_data::~wait_for_request_handler_data() {
  registered_.reset();
  connected_.reset();
  if (timeout_) timeout_->cancel();
  DeleteCriticalSection(&lock_);
}

std::shared_ptr<wait_for_request_handler_data> wait_for_request_handler_data::Create(
    const std::string& name, const data_holder& input, const routing_parameters& parameters, wait_completion completion,
    tyk::threading::universal_timeout) {
  // make_shared needs a public constructor; this local subclass has one and reaches the protected
  // base constructor.
  struct made final : wait_for_request_handler_data {
    made(const std::string& n, const data_holder& i, const routing_parameters& p)
        : wait_for_request_handler_data(n, i, p) {}
  };
  auto wait = std::make_shared<made>(name, input, parameters);
  wait->completion_ = std::move(completion);
  return wait;
}

void wait_for_request_handler_data::on_complete(std::exception_ptr failure, mutable_data_holder output,
                                                mutable_data_holder error) {
  if (completion_) completion_(std::move(failure), std::move(output), std::move(error));
}

void wait_for_request_handler_data::start(const std::shared_ptr<wait_for_request_handler_task>& task,
                                          tyk::threading::universal_timeout timeout) {
  {
    tyk::critical_section_lock hold(&lock_);
    std::shared_ptr<wait_for_request_handler_task> value = task;
    swap_task(task_, value);
    // The task holds its wait only weakly. The wait's strong hold on itself, keep_alive_, lasts
    // until complete moves it out.
    task->wait_ = weak_from_this();
    task->set_owner(tyk::tasklib::get_default_task_processor());
    own_task_ = task;
    keep_alive_ = shared_from_this();
  }
  tyk::serialization::RegisterDataType<tyk::serialization::string_data_t>();
  std::weak_ptr<wait_for_request_handler_data> weak = weak_from_this();
  // The handlers capture only a weak pointer, so they never keep the wait alive, and once the wait
  // is gone they do nothing.
  registered_ = subscribe_event(
      request_handler_registered_event,
      [weak](const std::string&, const data_holder& data, const routing_parameters&) {
        if (auto wait = weak.lock()) wait->match(data);
      },
      kOwner);
  connected_ = subscribe_event(
      endpoint_connected_event,
      [weak](const std::string&, const data_holder&, const routing_parameters&) {
        if (auto wait = weak.lock()) wait->check();
      },
      kOwner);
  if (!timeout.infinite) {
    tyk::tasklib::task<void> scheduled = tyk::tasklib::schedule_once(
        nullptr, tyk::tasklib::get_default_task_scheduler(), "wait_for_request_handler_data::cancel-" + name_,
        [weak] {
          if (auto wait = weak.lock()) wait->cancel();
        },
        tyk::tasklib::get_default_task_processor(), timeout);
    tyk::critical_section_lock hold(&lock_);
    // An announcement may complete the wait while the time-out is being scheduled; in that case
    // the time-out is cancelled instead of kept.
    if (!done_) timeout_ = std::move(scheduled);
    else scheduled->cancel();
  }
}

bool wait_for_request_handler_data::try_request(std::exception_ptr& failure, mutable_data_holder& output,
                                                mutable_data_holder& error) {
  return attempt(name_, input_, parameters_, failure, output, error);
}

bool wait_for_request_handler_data::check() {
  finishing later;
  tyk::critical_section_lock hold(&lock_);
  // A finished wait is never tried again, so the callback runs once.
  if (done_) return true;
  std::exception_ptr failure;
  mutable_data_holder output, error;
  if (try_request(failure, output, error)) complete(std::move(failure), std::move(output), std::move(error), later);
  return done_;
}

void wait_for_request_handler_data::cancel() {
  finishing later;
  tyk::critical_section_lock hold(&lock_);
  if (done_) return;
  complete(std::make_exception_ptr(tyk::tasklib::canceled_exception()), nullptr, nullptr, later);
}

void wait_for_request_handler_data::complete(std::exception_ptr failure, mutable_data_holder output,
                                             mutable_data_holder error, finishing& later) {
  // When the current thread has a cancellation context and the wait still holds its task, that
  // task is entered around the callback.
  tyk::tasklib::task_cancellation_context* context = tyk::tasklib::detail::this_task_cancellation();
  if (context && own_task_) context->enter(own_task_.get());
  try {
    on_complete(failure, std::move(output), std::move(error));
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"wait_for_request_handler_data::complete exception: %hs", e.what());
  } catch (...) {
    tyk::log::write_at_level(7, &kTag, "wait_for_request_handler_data::complete BUG: nonstandard exception");
  }
  if (context && own_task_) context->leave(own_task_.get());
  done_ = true;
  std::shared_ptr<wait_for_request_handler_task> taken;
  swap_task(task_, taken);
  later.task = std::move(taken);
  later.failure = std::move(failure);
  later.keep_alive = std::move(keep_alive_);
  // Moving these out leaves the wait holding nothing. The finishing record then ends the task,
  // cancels the time-out and drops the self-reference once the lock is released.
  later.timeout = std::move(timeout_);
  own_task_.reset();
}

bool wait_for_request_handler_data::name_fits(const std::string& registered, const std::string& awaited) {
  // Example: "app.x.*" keeps the stem "app.x." (6 characters). "app.x.get" (9 ≥ 7) starts with the
  // stem and fits, while "app.x." (6 < 7) does not, so the star stands for at least one character.
  // Without a star the names must be equal.
  if (registered.empty()) return awaited.empty();
  if (registered.back() == '*') {
    size_t stem = registered.size() - 1;
    return awaited.size() >= registered.size() && awaited.compare(0, stem, registered, 0, stem) == 0;
  }
  return registered == awaited;
}

void wait_for_request_handler_data::match(const data_holder& data) {
  std::string buffer;
  // The announced name is read as string data, or else converted from JSON into a string; data
  // that is neither makes no try.
  const std::string* registered = tyk::serialization::data_to_string(data, buffer);
  std::string from_json;
  if (!registered && tyk::serialization::json_to_data(data, from_json, tyk::serialization::string_data_t::type_name))
    registered = &from_json;
  if (registered && name_fits(*registered, name_)) check();
}

wait_for_request_handler_task::wait_for_request_handler_task(const std::string& name)
    : task_with_value<void>(name, tyk::tasklib::detail::this_module()) {}

void wait_for_request_handler_task::complete_now() {
  // Cancelling the task cancels the wait first, so the callback sees canceled_exception before the
  // task ends.
  if (std::shared_ptr<wait_for_request_handler_data> wait = wait_.lock()) wait->cancel();
  basic_task::complete_now();
}

bool wait_for_request_handler_task::try_claim() {
  // The task cannot be claimed and run until finish stores true. The acquire load pairs with
  // finish's release store, so failure_ is visible to body.
  return finishable_.load(std::memory_order_acquire) && basic_task::try_claim();
}

void wait_for_request_handler_task::finish(std::exception_ptr failure) {
  failure_ = std::move(failure);
  finishable_.store(true, std::memory_order_release);
  basic_task::complete_now();
}

void wait_for_request_handler_task::body() {
  bool impersonating = begin_body(false);
  // The kept failure is rethrown, so the task ends with the same exception the callback got.
  if (failure_) std::rethrow_exception(failure_);
  end_body(impersonating);
  set_value_stored();
}

tyk::tasklib::task<void> wait_for_request_handler(const std::string& name, const data_holder& input,
                                                  const routing_parameters& parameters, wait_completion completion,
                                                  tyk::threading::universal_timeout timeout) {
  std::exception_ptr failure;
  mutable_data_holder output, error;
  // When the first try settles the request, no wait object is built and the callback runs on the
  // caller's thread.
  if (attempt(name, input, parameters, failure, output, error)) {
    if (completion) completion(std::move(failure), std::move(output), std::move(error));
    return tyk::tasklib::make_ended_task_void(tyk::tasklib::get_default_task_processor());
  }
  std::shared_ptr<wait_for_request_handler_data> wait =
      wait_for_request_handler_data::Create(name, input, parameters, std::move(completion), timeout);
  auto task = std::make_shared<wait_for_request_handler_task>("wait_for_request_handler_data " + name);
  wait->start(task, timeout);
  // A second try after subscribing covers a handler registered between the first try and the
  // subscriptions.
  wait->check();
  tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
  return task;
}

}  // namespace tyk::event_routing
