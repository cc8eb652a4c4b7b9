// The program's at-exit actions: a lock-free last-in-first-out list that the program's
// main runs after its entry function returns, and the service host when a service's main
// ends. Newest actions run first.
#pragma once
#include <exception>
#include <functional>

#include "exceptions/exceptions.h"

namespace tyk::main::impl {

struct at_exit_action_node {
  // What an action that threw becomes before it is dropped; keeps the thrown exception.
  class action_failed_exception : public tyk::exceptions::fatal {
   public:
    action_failed_exception();
    const std::exception_ptr& failure() const noexcept { return failure_; }

   private:
    std::exception_ptr failure_;
  };

  std::function<void()> action;
  at_exit_action_node* next = nullptr;
};

void push_at_exit_action(std::function<void()> action);
// Runs and removes every action. A std::exception from an action is dropped and the
// others still run; any other exception propagates.
void run_at_exit_actions();

}  // namespace tyk::main::impl
