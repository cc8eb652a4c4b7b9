// The senders of the cross-product module: one per product whose public endpoint can
// be reached, each with worker threads of its own and one message sender per kind
// (event, request, snowball). A message sender delivers one message at a time, in the
// order the callers came, each within the time-out (10 s): a delivery that takes longer
// makes its caller and everyone queued behind it fail, and new messages of that kind are
// refused until the late delivery ends. A slow product delays only its own messages.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tasklib/schedule.h"
#include "tasklib/task_container.h"
#include "tyk/event_routing/routing.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::cross_product::detail {

using tyk::event_routing::data_holder;
using tyk::event_routing::mutable_data_holder;
using tyk::event_routing::routing_parameters;
using tyk::event_routing::rpc::endpoint_descr;
using tyk::event_routing::rpc::IRpcEndpoint;
using tyk::threading::universal_timeout;

struct MessageData {
  std::string name;
  data_holder data;
  routing_parameters parameters;
  mutable_data_holder first;   // a request's output, a snowball's first holder
  mutable_data_holder second;  // a request's error, a snowball's second holder
  bool dropped = false;        // it did not get its turn, or its delivery, in time
};

// Delivers the messages of one kind to one product. Any thread may call Send.
class MessageSender {
 public:
  MessageSender(const std::shared_ptr<IRpcEndpoint>& endpoint, const endpoint_descr& target, uint32_t number,
                const std::shared_ptr<tyk::tasklib::task_processor_ifc>& processor, universal_timeout timeout);
  // Cancels the deliveries that have not started and waits for those that run.
  virtual ~MessageSender();
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

  // True when the message was delivered (for a request: the other product took it). False
  // when it did not get its turn in time, the sender is stuck, or the delivery did not end
  // within the time-out. What the delivery threw reaches the caller.
  bool Send(const std::shared_ptr<MessageData>& message);

 protected:
  virtual bool Deliver(const std::shared_ptr<MessageData>& message) = 0;
  virtual void OnDropped(const std::shared_ptr<MessageData>&) {}
  // Cancels and awaits the send tasks; each derived destructor calls it first, so no
  // delivery runs while the object is taken apart.
  void Stop();

  std::shared_ptr<IRpcEndpoint> endpoint_;
  endpoint_descr target_;
  uint32_t number_;

 private:
  bool WaitForTurn(const std::shared_ptr<MessageData>& message);
  void PassTurn();
  // Whether the current message has been current longer than the time-out (lock held).
  bool CurrentIsStuck(tyk::tasklib::unbiased_clock::time_point now) const;

  std::shared_ptr<tyk::tasklib::task_processor_ifc> processor_;
  universal_timeout timeout_;
  std::shared_ptr<tyk::tasklib::task_container> tasks_;
  // Windows's own lock and condition: their waits follow the machine's clock.
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE turn_ = CONDITION_VARIABLE_INIT;
  std::deque<std::shared_ptr<MessageData>> queue_;
  tyk::tasklib::unbiased_clock::time_point start_time_{};
  std::shared_ptr<MessageData> current_;
};

class EventSender final : public MessageSender {
 public:
  using MessageSender::MessageSender;
  ~EventSender() override;

 protected:
  bool Deliver(const std::shared_ptr<MessageData>& message) override;
};

class RequestSender final : public MessageSender {
 public:
  using MessageSender::MessageSender;
  ~RequestSender() override;

 protected:
  bool Deliver(const std::shared_ptr<MessageData>& message) override;
};

class SnowballSender final : public MessageSender {
 public:
  using MessageSender::MessageSender;
  ~SnowballSender() override;

 protected:
  bool Deliver(const std::shared_ptr<MessageData>& message) override;
};

// Everything that goes to one product, through this product's public endpoint.
class ProductSender {
 public:
  // Makes the product's task processor (named after the target's endpoint id) and the
  // three senders. Throws what the task core throws.
  ProductSender(const std::wstring& product_id, const std::shared_ptr<IRpcEndpoint>& endpoint,
                const endpoint_descr& target, uint32_t number, universal_timeout timeout);
  ~ProductSender();
  ProductSender(const ProductSender&) = delete;
  ProductSender& operator=(const ProductSender&) = delete;

  const std::wstring& product_id() const { return product_id_; }
  const endpoint_descr& target() const { return target_; }

  bool SendEvent(const std::string& name, const data_holder& data, const routing_parameters& parameters);
  // The request carries "supress_not_processed_exception"; output and error are written
  // only when it was taken. `dropped`, when given, tells a request that got no answer in
  // time from one the product did not take.
  bool SendRequest(const std::string& name, const data_holder& data, mutable_data_holder& output,
                   mutable_data_holder& error, const routing_parameters& parameters, bool* dropped = nullptr);
  // The holders come back only when the delivery succeeded.
  bool SendSnowball(const std::string& name, const data_holder& data, mutable_data_holder& first,
                    mutable_data_holder& second, const routing_parameters& parameters);

 private:
  std::wstring product_id_;
  std::shared_ptr<IRpcEndpoint> endpoint_;
  endpoint_descr target_;
  uint32_t number_;
  universal_timeout timeout_;
  std::shared_ptr<tyk::tasklib::task_processor_ifc> processor_;
  std::shared_ptr<EventSender> event_sender_;
  std::shared_ptr<RequestSender> request_sender_;
  std::shared_ptr<SnowballSender> snowball_sender_;
};

// The name of a product's task processor: the target's endpoint id in UTF-8, as a local
// RPC binding when the target names an object UUID.
std::string processor_name(const endpoint_descr& target, uint32_t number);

}  // namespace tyk::cross_product::detail
