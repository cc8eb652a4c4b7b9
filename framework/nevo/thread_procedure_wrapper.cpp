#include "tyk/framework/nevo/thread_procedure_wrapper.h"

#include <exception>

#include "exceptions/exceptions.h"
#include "mi/version_check.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo::detail {

namespace {

constexpr unsigned kMaxRuns = 4;

}  // namespace

void run_thread_procedure(const std::function<void()>& body, const std::type_info& body_type,
                          bxlog::logger_holder channel, std::shared_ptr<tyk::log::ILogger> logger) {
  static log_point error_text{7, 0, "%s"};
  static log_point again{2, 5, "thread_procedure_wrapper.exception trying to start the thread again [fn_name:%s]"};
  static log_point terminating{7, 2,
                               "thread_procedure_wrapper.exception for MAX limit time, terminating thread [fn_name:%s]"};
  static log_point standard{7, 2, "thread_procedure_wrapper.exception STL [fn_name:%s, e:'%s']"};
  static log_point other{7, 2, "thread_procedure_wrapper.exception generic [fn_name:%s]"};

  const tyk::log::logging_base classic(std::move(logger), "");
  const std::string name = tyk::mi::detail::type_name(body_type);
  for (BYTE runs = 1;; ++runs) {
    try {
      body();
      return;
    } catch (const tyk::exceptions::error& e) {
      engine_log(error_text, log_rule::channel_object, classic, channel, e.what());
      if (runs >= kMaxRuns) {
        engine_log(terminating, log_rule::channel_object, classic, channel, name);
        return;
      }
      engine_log(again, log_rule::channel_object, classic, channel, name);
    } catch (const std::exception& e) {
      engine_log(standard, log_rule::channel_object, classic, channel, name, e.what());
      if (runs >= kMaxRuns) return;
    } catch (...) {
      engine_log(other, log_rule::channel_object, classic, channel, name);
      if (runs >= kMaxRuns) return;
    }
  }
}

}  // namespace tyk::nevo::detail
