#include "tyk/framework/nevo/simple_notifier.h"

#include "mi/version_check.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo::detail {

void log_notify_exception(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                          const std::type_info& callback, const char* what) {
  static log_point point{7, 2, "simple_notifier.notify.exception STL during callback [handler:'%s', executions:%s]"};
  engine_log(point, log_rule::always, classic, channel, tyk::mi::detail::type_name(callback), what);
}

void log_notify_exception(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel,
                          const std::type_info& callback) {
  static log_point point{7, 2, "simple_notifier.notify.exception during callback [handler:'%s']"};
  engine_log(point, log_rule::always, classic, channel, tyk::mi::detail::type_name(callback));
}

}  // namespace tyk::nevo::detail
