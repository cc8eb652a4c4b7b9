// Delivery of events: jobs of the router's worker pool, and, for a subscription with a
// task queue, tasks stored in that queue and drained by one worker at a time.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tyk/sdk/worker_pool.h"
#include "tyk/tasklib/tasks_core.h"

namespace router {

// The router's workers (events are never delivered on the raiser's thread).
tyk::sdk::worker_pool& workers();

// Stores a call in the queue; the worker that drains the queue makes it, in order.
void deliver_through(const std::shared_ptr<tyk::tasklib::task_queue_ifc>& queue, const std::string& name,
                     std::function<void()> call);

// A queue of the router's own: what CreateSubscriptionContext hands out.
std::shared_ptr<tyk::tasklib::task_queue_ifc> make_subscription_queue();

}  // namespace router
