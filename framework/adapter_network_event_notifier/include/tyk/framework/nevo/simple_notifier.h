// One registered handler of one handler interface, through which a source of the engine
// reports to its owner. Registering replaces any earlier handler; releasing the last copy
// of the returned token clears whatever handler is set then. Notifications and the clear
// run under one recursive lock, so a release from another thread waits for a running
// callback, while a handler may register or release from inside its own callback.
//
// A handler's exception is caught and logged (always to the classic log, level 7, and to
// the engine log channel, level 2); the next notification is delivered as usual.
#pragma once
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

namespace detail {

void log_notify_exception(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                          const std::type_info& callback, const char* what);
void log_notify_exception(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                          const std::type_info& callback);

}  // namespace detail

template <class H>
class simple_notifier {
 public:
  simple_notifier(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
      : logging_(std::move(logger), ""), channel_(std::move(channel)) {}
  simple_notifier(const simple_notifier&) = delete;
  simple_notifier& operator=(const simple_notifier&) = delete;

  // The token does not own the notifier: release it before the notifier goes.
  std::shared_ptr<simple_notifier> register_handler(H* handler) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    handler_ = handler;
    return std::shared_ptr<simple_notifier>(this, [](simple_notifier* self) {
      std::lock_guard<std::recursive_mutex> hold(self->lock_);
      self->handler_ = nullptr;
    });
  }

  // Calls `notification(handler)` when a handler is set; drops it otherwise.
  template <class F>
  void notify(F&& notification) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!handler_) return;
    try {
      notification(handler_);
    } catch (const std::exception& e) {
      detail::log_notify_exception(logging_, channel_, typeid(F), e.what());
    } catch (...) {
      detail::log_notify_exception(logging_, channel_, typeid(F));
    }
  }

 private:
  tyk::log::logging_base logging_;
  bxlog::logger_holder channel_;
  std::recursive_mutex lock_;
  H* handler_ = nullptr;
};

}  // namespace tyk::nevo
