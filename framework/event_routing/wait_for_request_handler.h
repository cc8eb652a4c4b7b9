// Sending a request whose handler may not exist yet: the request is tried once; when no
// handler takes it, a wait (a task of the task library) tries again whenever the core
// announces a request handler whose name fits, or an RPC peer connects, until a try
// succeeds, the time-out passes or the task is cancelled.
//
//   auto t = tyk::event_routing::wait_for_request_handler("app.x.get", input, {},
//       [](std::exception_ptr failure, auto output, auto error) { ... },
//       tyk::threading::universal_timeout::milliseconds(30000));
//   t->wait(universal_timeout::never());  // or keep the task and cancel it
//
// The completion callback runs once: with the request's failure, or its output and
// error; a time-out or cancellation gives tyk::tasklib::canceled_exception. The task
// ends with the same failure. The callback runs on whichever thread finishes the wait.
#pragma once
#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "tasklib/task.h"
#include "tyk/event_routing/routing.h"

namespace tyk::event_routing {

using wait_completion = std::function<void(std::exception_ptr failure, mutable_data_holder output,
                                           mutable_data_holder error)>;

class wait_for_request_handler_task;

class wait_for_request_handler_data : public std::enable_shared_from_this<wait_for_request_handler_data> {
 public:
  static std::shared_ptr<wait_for_request_handler_data> Create(const std::string& name, const data_holder& input,
                                                               const routing_parameters& parameters,
                                                               wait_completion completion,
                                                               tyk::threading::universal_timeout timeout);
  virtual ~wait_for_request_handler_data();
  wait_for_request_handler_data(const wait_for_request_handler_data&) = delete;
  wait_for_request_handler_data& operator=(const wait_for_request_handler_data&) = delete;

  // Binds the wait to its task, subscribes to the core's announcements and schedules the
  // time-out. The wait keeps itself until it is done.
  void start(const std::shared_ptr<wait_for_request_handler_task>& task, tyk::threading::universal_timeout timeout);
  // One attempt: false when no handler took the request (the wait goes on); true with the
  // reply or with the failure kept.
  bool try_request(std::exception_ptr& failure, mutable_data_holder& output, mutable_data_holder& error);
  // Tries again unless done; whether the wait is done.
  bool check();
  // Ends the wait with canceled_exception unless it is done.
  void cancel();
  // Whether a registered name fits the awaited one (exact, or a prefix ending in "*").
  static bool name_fits(const std::string& registered, const std::string& awaited);

 protected:
  wait_for_request_handler_data(const std::string& name, const data_holder& input, const routing_parameters& parameters);
  // The completion, filled by Create with the caller's callback.
  virtual void on_complete(std::exception_ptr failure, mutable_data_holder output, mutable_data_holder error);

 private:
  struct finishing;
  // Under the lock: the callback, then done; hands back what must be finished outside it.
  void complete(std::exception_ptr failure, mutable_data_holder output, mutable_data_holder error, finishing& later);
  void match(const data_holder& data);

  std::string name_;
  data_holder input_;
  routing_parameters parameters_;
  wait_completion completion_;
  CRITICAL_SECTION lock_;
  bool done_ = false;
  std::shared_ptr<wait_for_request_handler_task> task_;       // swapped under the shared critical section
  std::shared_ptr<wait_for_request_handler_task> own_task_;
  std::shared_ptr<wait_for_request_handler_data> keep_alive_;  // until done
  registration_handle registered_;
  registration_handle connected_;
  tyk::tasklib::task<void> timeout_;
};

class wait_for_request_handler_task final : public tyk::tasklib::detail::task_with_value<void> {
 public:
  explicit wait_for_request_handler_task(const std::string& name);

  // Every cancellation comes here: the wait ends first, then the task as every task does.
  void complete_now() override;
  // Nobody runs the task before its wait is done.
  bool try_claim() override;

 protected:
  void body() override;

 private:
  friend class wait_for_request_handler_data;
  // Keeps the failure and ends the task on this thread.
  void finish(std::exception_ptr failure);

  std::weak_ptr<wait_for_request_handler_data> wait_;
  std::exception_ptr failure_;
  std::atomic<bool> finishable_{false};
};

// Tries once; the callback runs at once when that settled it (an ended task comes back).
tyk::tasklib::task<void> wait_for_request_handler(const std::string& name, const data_holder& input,
                                                  const routing_parameters& parameters, wait_completion completion,
                                                  tyk::threading::universal_timeout timeout);

}  // namespace tyk::event_routing
