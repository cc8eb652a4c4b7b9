/*
 * Keeps the at-exit actions on a lock-free stack of heap nodes. push_at_exit_action links a new
 * node in at the head with a compare-and-swap. run_at_exit_actions pops one node at a time, takes
 * ownership of it with a unique_ptr and runs its action. Because the run pops nodes instead of
 * walking the list, an action pushed while it runs is popped and run as well.
 */
#include "lifetime/main_at_exit.h"

#include <atomic>
#include <memory>

namespace tyk::main::impl {

namespace {
std::atomic<at_exit_action_node*> g_head{nullptr};
}  // namespace

at_exit_action_node::action_failed_exception::action_failed_exception()
    : fatal("tyk::main::impl::at_exit_action_node::action_failed_exception::action_failed_exception: atexit action "
            "throws exception!"),
      failure_(std::current_exception()) {}

void push_at_exit_action(std::function<void()> action) {
  auto* node = new at_exit_action_node{std::move(action), g_head.load(std::memory_order_relaxed)};
  // When the swap fails, compare_exchange_weak loads the current head into node->next, so the
  // retry links the node to that head.
  while (!g_head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void run_at_exit_actions() {
  for (;;) {
    at_exit_action_node* head = g_head.load(std::memory_order_acquire);
    do {
      if (!head) return;
    } while (!g_head.compare_exchange_weak(head, head->next, std::memory_order_acquire));
    std::unique_ptr<at_exit_action_node> node(head);
    try {
      node->action();
    } catch (const std::exception&) {
      // Raised once so that a crash guard watching first-chance exceptions sees it.
      try {
        throw at_exit_action_node::action_failed_exception();
      } catch (const at_exit_action_node::action_failed_exception&) {
      }
    }
  }
}

}  // namespace tyk::main::impl
