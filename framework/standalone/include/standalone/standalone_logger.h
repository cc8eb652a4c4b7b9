// The log file of an engine that logs through a logger of its own ("nevo.log",
// "opm.log" in the product's log folder): at most 1 MiB, level 0 while the user setting
// zecfg://usercfg/General/DebugLogging is on, 2 otherwise, following every change of the
// setting that the settings module reports (any writer's).
#pragma once
#include <memory>
#include <string>

#include "tyk/log/logger.h"

namespace tyk::settings {
class ISubscription;
}  // namespace tyk::settings

namespace tyk::standalone {

// The user setting that turns debug logging on.
inline constexpr wchar_t kDebugLoggingSetting[] = L"zecfg://usercfg/General/DebugLogging";

class StandaloneLogger {
 public:
  // A new logger of the log module (none without the module), its file and level set,
  // and the subscription to the setting.
  explicit StandaloneLogger(const std::wstring& file_name);
  // Ends the subscription first.
  ~StandaloneLogger();
  StandaloneLogger(const StandaloneLogger&) = delete;
  StandaloneLogger& operator=(const StandaloneLogger&) = delete;

  // Directs the logger to <log folder>\<file name> with the setting's level; nothing
  // without the "Paths" plug-in. Any thread.
  void ApplyDebugLogging();
  const std::shared_ptr<tyk::log::ILogger>& logger() const { return logger_; }

 private:
  std::wstring file_name_;
  std::shared_ptr<tyk::log::ILogger> logger_;
  std::unique_ptr<tyk::settings::ISubscription> subscription_;
};

}  // namespace tyk::standalone
