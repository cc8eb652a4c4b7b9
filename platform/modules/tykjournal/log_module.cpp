// The log module of the library: one process logger, and loggers of their own on request.
#include <windows.h>

#include "journal_logger.h"
#include "tyk/log/log_module.h"

namespace {

using tyk::log::ILogger;
using tyk::log::detail::ILogModule;

class log_module final : public tyk::sdk::implements_module<log_module, ILogModule> {
 public:
  void get_logger(std::shared_ptr<ILogger>& logger) override { logger = logger_; }
  void create_logger(std::shared_ptr<ILogger>& logger) override {
    logger = std::make_shared<tyk::journal::journal_logger>();
  }
  void flush() { logger_->flush(); }

 private:
  std::shared_ptr<tyk::journal::journal_logger> logger_ = std::make_shared<tyk::journal::journal_logger>();
};

// Both live until the library is unloaded.
const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto object = std::make_shared<tyk::sdk::library_lifetime>();
  return object;
}

const std::shared_ptr<log_module>& module() {
  static const std::shared_ptr<log_module> object = [] {
    auto created = std::make_shared<log_module>();
    lifetime()->register_module(tyk::mi::module_key(created.get()));
    return created;
  }();
  return object;
}

}  // namespace

std::shared_ptr<ILogModule> tyk_log_detail_AcquireLogModule() { return module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_log_detail_GetModuleLifetimeObject() { return lifetime(); }

// The mark of a library of the maker's framework; here it writes out what is buffered.
TYK_SDK_EXPORT void on_zentu_dll_unload() { module()->flush(); }
