// What the adapter and route managers share in their sources: how their factories make
// them and their IP Helper callbacks' guard (their recovery thread is recovery_worker).
#pragma once
#include <windows.h>

#include <exception>
#include <memory>
#include <utility>

#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo::detail {

// A manager as its factory hands it out: made, then initialised (a failure of which
// throws, and the manager goes).
template <class Manager, class... A>
std::unique_ptr<Manager> made_and_initialized(void (Manager::*initialize)(), A&&... arguments) {
  auto made = std::make_unique<Manager>(std::forward<A>(arguments)...);
  ((*made).*initialize)();
  return made;
}

// Runs a callback's body; a failure is logged (a framework error with its text, another
// standard exception with its what(), anything else as it is) and goes no further.
template <class Body>
void guarded_callback(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, log_point& framework,
                      log_point& standard, log_point& unknown, Body&& body) {
  try {
    body();
  } catch (const tyk::exceptions::error& e) {
    engine_log_error(framework, log_rule::logger_holder, classic, channel, e);
  } catch (const std::exception& e) {
    engine_log(standard, log_rule::logger_holder, classic, channel, e.what());
  } catch (...) {
    engine_log(unknown, log_rule::logger_holder, classic, channel);
  }
}

}  // namespace tyk::nevo::detail
