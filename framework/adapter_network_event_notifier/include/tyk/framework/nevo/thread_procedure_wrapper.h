// The body of every long-running engine thread: runs a member function of an engine object
// and, when it ends with an exception, logs it and runs it again at once, four runs in all.
// It returns after a normal return or the fourth failure (the thread then ends) and throws
// nothing. A body that runs again starts from its beginning.
//
//   worker_ = std::thread([this] {
//     tyk::nevo::thread_procedure_wrapper(&checker::thread_procedure, this, channel_, logger());
//   });
//
// Logs (empty area tag): a framework error's message and, for the first three failures,
// "trying to start the thread again", for the fourth "for MAX limit time"; any other
// exception one "exception STL" line per failure. The body is named by the run-time type
// of its member-function wrapper.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

namespace detail {

void run_thread_procedure(const std::function<void()>& body, const std::type_info& body_type,
                          bxlog::logger_holder channel, std::shared_ptr<tyk::log::ILogger> logger);

}  // namespace detail

template <class T, class... P>
void thread_procedure_wrapper(void (T::*body)(P...), T* object, bxlog::logger_holder channel,
                              std::shared_ptr<tyk::log::ILogger> logger, std::type_identity_t<P>... arguments) {
  detail::run_thread_procedure([&] { (object->*body)(arguments...); }, typeid(decltype(std::mem_fn(body))),
                               std::move(channel), std::move(logger));
}

}  // namespace tyk::nevo
