/*
 * Creates a file logger and keeps its debug output in step with the debug-logging setting.
 * ApplyDebugLogging runs once at construction and again from a settings subscription each time
 * that setting changes. The subscription exists only when a settings module is present, and the
 * destructor releases it first.
 */
#include "standalone/standalone_logger.h"

#include "log/log.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/property_path.h"
#include "standalone/settings_module.h"
#include "standalone/settings_svc.h"
#include "utils/files.h"

namespace tyk::standalone {

namespace {
constexpr uint32_t kMaximumSize = 0x100000;
}  // namespace

StandaloneLogger::StandaloneLogger(const std::wstring& file_name) : file_name_(file_name) {
  if (tyk::log::detail::ILogModule* module = tyk::log::detail::log_module()) module->create_logger(logger_);
  ApplyDebugLogging();
  tyk::settings::ISettingsModule* module = tyk::settings::detail::settings_module();
  if (!module) return;
  subscription_ = module->Subscribe(
      GetModuleHandleW(nullptr),
      [this](std::wstring changed) {
        if (changed == kDebugLoggingSetting) ApplyDebugLogging();
      },
      tyk::settings::PropertyPath(kDebugLoggingSetting));
}

StandaloneLogger::~StandaloneLogger() { subscription_.reset(); }

void StandaloneLogger::ApplyDebugLogging() {
  auto manager = GetPluginManager();
  auto paths = GetPlugin<IPaths>(manager);
  // Without the paths plug-in there is no log folder, so the logger is left as it is.
  if (!paths) return;
  std::wstring folder = paths->GetLogFolder();
  bool debug = false;
  if (auto settings = GetPlugin<ISettingsSvc>(manager)) settings->GetBool(kDebugLoggingSetting, &debug);
  // The last argument is 0 with debug on and 2 with it off. Debug stays false when no settings
  // service is registered or GetBool leaves the value unset.
  if (logger_)
    logger_->set_file_output(tyk::files::path_combine(folder, file_name_).c_str(), kMaximumSize, 0, debug ? 0 : 2);
}

}  // namespace tyk::standalone
