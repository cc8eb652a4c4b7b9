// The log module of tykjournal.dll: the process logger and loggers of their own.
#pragma once
#include <memory>

#include "tyk/log/logger.h"
#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk.h"
#include "tyk/version_check.h"

namespace tyk::log::detail {

class ILogModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 1;
  // The process logger (may leave `logger` empty).
  virtual void get_logger(std::shared_ptr<ILogger>& logger) = 0;
  // A new logger of its own, without a file, threshold 2.
  virtual void create_logger(std::shared_ptr<ILogger>& logger) = 0;
};

}  // namespace tyk::log::detail

// Exports of tykjournal.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::log::detail::ILogModule> tyk_log_detail_AcquireLogModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_log_detail_GetModuleLifetimeObject();
