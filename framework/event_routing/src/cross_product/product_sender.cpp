/*
 * Sends messages to one other product over RPC, one message of each kind at a time, with a turn
 * queue per kind. ProductSender builds a task processor for the target and an event, a request and
 * a snowball sender on it, and its Send methods wrap their arguments in a MessageData for the
 * matching sender. MessageSender::Send waits for the message's turn under an SRW lock and
 * condition variable, runs the kind's Deliver as a task, and waits for that task up to the
 * time-out. The task passes the turn when it ends. A caller whose delivery outlives the time-out
 * empties the queue and leaves its message current, so later sends of that kind are refused until
 * the late delivery passes the turn.
 */
#include "event_routing/src/cross_product/product_sender.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "event_routing/endpoint_id.h"
#include "event_routing/errors.h"
#include "event_routing/ncalrpc_binding.h"
#include "exceptions/structured_exceptions.h"
#include "tasklib/task.h"
#include "tasklib/tasks_module.h"
#include "utils/string_conv.h"

namespace tyk::cross_product::detail {

namespace {

using tyk::tasklib::unbiased_clock;

// How a product's workers are used: three at most, kept however long they idle; a task
// that waits unserved, or every worker busy for a minute, is reported once per process.
class ProductThreadPolicy final
    : public tyk::sdk::implements<ProductThreadPolicy, tyk::tasklib::task_processor_thread_policy_ifc> {
 public:
  explicit ProductThreadPolicy(std::string processor_name) : name_(std::move(processor_name)) {}

  // A sender's delivery runs only while its message is current, so each of the three senders has
  // at most one task running; three threads keep a hung kind from holding the threads the other
  // kinds need.
  uint32_t max_threads() override { return 3; }
  void on_thread_started(uint32_t) override {}
  uint32_t min_threads() override { return 3; }
  universal_timeout idle_timeout() override { return universal_timeout::never(); }
  universal_timeout stop_timeout(bool, universal_timeout) override { return universal_timeout::never(); }
  void on_task_done(uint32_t, uint32_t) override {}
  bool may_end_idle_thread(bool timed_out, uint32_t threads) override { return timed_out && threads >= min_threads(); }
  bool may_start_thread(uint32_t threads) override { return max_threads() == 0 || threads < max_threads(); }
  int thread_priority() override { return 0; }
  uint32_t stack_size() override { return 0; }
  int priority_after_task() override { return 0; }
  universal_timeout queued_task_timeout() override { return universal_timeout::never(); }
  bool on_task_not_processed() override {
    report_once(not_processed_reported_, "): task not processed for long time.");
    return true;
  }
  universal_timeout busy_timeout() override { return universal_timeout::milliseconds(60000); }
  bool on_all_threads_busy() override {
    report_once(all_busy_reported_, "): all threads are busy for long time.");
    return true;
  }

 private:
  void report_once(std::atomic<bool>& reported, const char* what) const {
    // exchange returns the earlier value, so only the first caller in the process raises the
    // self-dump; later ones return at once.
    if (reported.exchange(true)) return;
    std::string text = "task_processor (" + name_ + what;
    tyk::exceptions::raise_self_dump(0, text.c_str());
  }

  // Shared by every product sender of the process.
  static inline std::atomic<bool> not_processed_reported_{false};
  static inline std::atomic<bool> all_busy_reported_{false};
  std::string name_;
};

std::shared_ptr<MessageData> make_message(const std::string& name, const data_holder& data,
                                          const routing_parameters& parameters) {
  auto message = std::make_shared<MessageData>();
  message->name = name;
  message->data = data;
  message->parameters = parameters;
  return message;
}

class SrwHold {
 public:
  // The lock is taken when the object is made and freed by the destructor unless release() already
  // freed it, so an early release never frees it twice.
  explicit SrwHold(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
  ~SrwHold() {
    if (held_) ReleaseSRWLockExclusive(lock_);
  }
  void release() {
    ReleaseSRWLockExclusive(lock_);
    held_ = false;
  }
  SrwHold(const SrwHold&) = delete;
  SrwHold& operator=(const SrwHold&) = delete;

 private:
  SRWLOCK* lock_;
  bool held_ = true;
};

}  // namespace

std::string processor_name(const endpoint_descr& target, uint32_t number) {
  std::wstring id = tyk::standalone::FormatEndpointId(target, number);
  UUID nil{};
  // When the target's UUID has any nonzero byte, the name becomes the local RPC binding built from
  // the id and that UUID; otherwise it is the id alone.
  if (std::memcmp(&target.uuid, &nil, sizeof nil) != 0)
    return "binding_str=" + to_narrow(tyk::event_routing::rpc::make_ncalrpc_binding(id.c_str(), target.uuid));
  return to_narrow(id);
}

// --- MessageSender ----------------------------------------------------------------------

MessageSender::MessageSender(const std::shared_ptr<IRpcEndpoint>& endpoint, const endpoint_descr& target,
                             uint32_t number, const std::shared_ptr<tyk::tasklib::task_processor_ifc>& processor,
                             universal_timeout timeout)
    : endpoint_(endpoint),
      target_(target),
      number_(number),
      processor_(processor),
      timeout_(timeout),
      tasks_(tyk::tasklib::make_task_container()) {}

MessageSender::~MessageSender() { Stop(); }

void MessageSender::Stop() { tasks_->cancel_and_wait(universal_timeout::never()); }

bool MessageSender::CurrentIsStuck(unbiased_clock::time_point now) const {
  // With a 10 s time-out, a message current since 5 s counts as stuck from just after 15 s; with
  // no current message nothing is stuck.
  return current_ && tyk::tasklib::detail::add_timeout(start_time_, timeout_) < now;
}

bool MessageSender::WaitForTurn(const std::shared_ptr<MessageData>& message) {
  unbiased_clock::time_point now = unbiased_clock::now();
  const unbiased_clock::time_point deadline = tyk::tasklib::detail::add_timeout(now, timeout_);
  SrwHold hold(&lock_);
  // With no message current, the caller takes the turn at once and its start time is set.
  if (!current_) {
    current_ = message;
    start_time_ = now;
    return true;
  }
  // A stuck current message means a late delivery still runs, so new messages are refused without
  // queueing.
  if (CurrentIsStuck(now)) return false;
  queue_.push_back(message);
  for (;;) {
    if (current_ == message) return true;
    now = unbiased_clock::now();
    bool queued = std::find(queue_.begin(), queue_.end(), message) != queue_.end();
    // Leaving the queue without the turn means Send emptied it after a time-out, so the waiter
    // gives up as well.
    if (!queued || CurrentIsStuck(now) || now >= deadline) break;
    // Woken when the turn passes, when the current message turns stuck, or at the
    // caller's deadline, whichever comes first.
    unbiased_clock::time_point until = std::min(deadline, tyk::tasklib::detail::add_timeout(start_time_, timeout_));
    // Dividing the tick count by 10000 gives milliseconds, and the +1 rounds up so the wake never
    // comes just before `until`; a count of 15000 waits 2 ms. The clamp keeps the DWORD below
    // INFINITE.
    int64_t ms = (until - now).count() / 10000 + 1;
    SleepConditionVariableSRW(&turn_, &lock_, static_cast<DWORD>(std::min<int64_t>(ms, 0x7FFFFFFF)), 0);
  }
  // A waiter that gives up removes itself, so PassTurn never hands the turn to a message nobody
  // waits for.
  auto left = std::find(queue_.begin(), queue_.end(), message);
  if (left != queue_.end()) queue_.erase(left);
  return false;
}

void MessageSender::PassTurn() {
  {
    SrwHold hold(&lock_);
    if (!queue_.empty()) {
      // The next message's start time is reset, so its own time-out counts from when it became
      // current, not from when it was queued.
      current_ = std::move(queue_.front());
      queue_.pop_front();
      start_time_ = unbiased_clock::now();
    } else {
      current_.reset();
    }
  }
  // Every waiter is woken, not one, because each must check whether it is now current; the wake
  // follows the unlock.
  WakeAllConditionVariable(&turn_);
}

bool MessageSender::Send(const std::shared_ptr<MessageData>& message) {
  if (!WaitForTurn(message)) {
    message->dropped = true;
    OnDropped(message);
    return false;
  }
  auto task = tyk::tasklib::make_task("cross_product::send " + message->name, [this, message] {
    // Whatever way the delivery ends, the next message gets its turn.
    struct TurnPasser {
      MessageSender* sender;
      // Runs on normal return and when Deliver throws, so the turn is never left with a finished
      // delivery.
      ~TurnPasser() { sender->PassTurn(); }
    } passer{this};
    return Deliver(message);
  });
  // The task is entered in tasks_ before it is queued, so Stop can cancel or await it.
  task->submit(tasks_->low_level());
  processor_->submit(task, false);
  // get returns Deliver's result or rethrows what Deliver threw.
  if (task->wait(timeout_)) return task->get();

  SrwHold hold(&lock_);
  // If the turn has passed, the task finished between the wait and the lock, and its result is
  // still returned.
  if (current_ != message) {
    // The delivery has ended meanwhile: only its last steps remain.
    hold.release();
    return task->get();
  }
  // Clearing the queue makes every waiter see itself unqueued and fail. The message stays current,
  // so later WaitForTurn calls find it stuck until the late task passes the turn.
  queue_.clear();
  hold.release();
  WakeAllConditionVariable(&turn_);
  message->dropped = true;
  OnDropped(message);
  return false;
}

bool EventSender::Deliver(const std::shared_ptr<MessageData>& message) {
  // An event counts as delivered once SendEvent returns; only SendRequest's own result can make
  // Deliver return false.
  endpoint_->SendEvent(target_, number_, message->name, message->data, message->parameters);
  return true;
}

EventSender::~EventSender() { Stop(); }

bool RequestSender::Deliver(const std::shared_ptr<MessageData>& message) {
  return endpoint_->SendRequest(target_, number_, message->name, message->data, message->first, message->second,
                                message->parameters);
}

RequestSender::~RequestSender() { Stop(); }

bool SnowballSender::Deliver(const std::shared_ptr<MessageData>& message) {
  endpoint_->SendSnowball(target_, number_, message->name, message->data, message->first, message->second,
                          message->parameters);
  return true;
}

SnowballSender::~SnowballSender() { Stop(); }

// --- ProductSender ----------------------------------------------------------------------

ProductSender::ProductSender(const std::wstring& product_id, const std::shared_ptr<IRpcEndpoint>& endpoint,
                             const endpoint_descr& target, uint32_t number, universal_timeout timeout)
    : product_id_(product_id), endpoint_(endpoint), target_(target), number_(number), timeout_(timeout) {
  std::string name = processor_name(target_, number_);
  processor_ = tyk::tasklib::detail::get_tasks_core_module()->create_processor(
      std::make_shared<ProductThreadPolicy>(name), name);
  // The senders are created only after the processor passes this check, so a throw here leaves no
  // sender built.
  tyk::tasklib::detail::check_task_processor_version(*processor_);
  event_sender_ = std::make_shared<EventSender>(endpoint_, target_, number_, processor_, timeout_);
  request_sender_ = std::make_shared<RequestSender>(endpoint_, target_, number_, processor_, timeout_);
  snowball_sender_ = std::make_shared<SnowballSender>(endpoint_, target_, number_, processor_, timeout_);
}

// Members are destroyed in reverse order, so each sender's destructor, which waits for its tasks,
// runs before processor_ is released.
ProductSender::~ProductSender() = default;

bool ProductSender::SendEvent(const std::string& name, const data_holder& data, const routing_parameters& parameters) {
  return event_sender_->Send(make_message(name, data, parameters));
}

bool ProductSender::SendRequest(const std::string& name, const data_holder& data, mutable_data_holder& output,
                                mutable_data_holder& error, const routing_parameters& parameters, bool* dropped) {
  auto message = make_message(name, data, parameters);
  // The other product answers "not processed" as an answer, not with an exception.
  message->parameters[tyk::event_routing::suppress_not_processed_parameter] = {1, ""};
  if (!request_sender_->Send(message)) {
    // dropped is true when the message got no turn or its delivery outlived the time-out, and
    // false when the product returned false.
    if (dropped) *dropped = message->dropped;
    return false;
  }
  output = message->first;
  error = message->second;
  return true;
}

bool ProductSender::SendSnowball(const std::string& name, const data_holder& data, mutable_data_holder& first,
                                 mutable_data_holder& second, const routing_parameters& parameters) {
  auto message = make_message(name, data, parameters);
  // The holders travel in the message, so Deliver hands them to the product and gets them back in
  // the same fields.
  message->first = first;
  message->second = second;
  if (!snowball_sender_->Send(message)) return false;
  first = message->first;
  second = message->second;
  return true;
}

}  // namespace tyk::cross_product::detail
