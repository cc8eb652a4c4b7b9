#include "service_handler.h"

#include <windows.h>

#include <json/value.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "crashguard/crash_guard_module.h"
#include "event_routing/json_handlers.h"
#include "init_logger.h"
#include "installation_language.h"
#include "kq_dorvak_reporter.h"
#include "kq_parameters_extractor.h"
#include "kq_params_provider.h"
#include "standalone/kelvaran_client.h"
#include "standalone/nevo_server.h"
#include "kq_rpc.h"
#include "log/line_prefix.h"
#include "ormela/command_line.h"
#include "ormela/prenna.h"
#include "performance_meter_module.h"
#include "performance_module.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/general_manager.h"
#include "standalone/ipm.h"
#include "standalone/opm_server.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_identity.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_rpc.h"
#include "standalone/settings_svc.h"
#include "standalone/standalone_logger.h"
#include "utils/files.h"

namespace {

using namespace tyk::standalone;

constexpr uint32_t kProductCode = 154;
constexpr uint32_t kProductSubcode = 1;
constexpr uint32_t kCrashGuardFirst = 1007;
constexpr uint32_t kCrashGuardSecond = 3;

std::atomic<bool> g_service_initialized{false};

// The registration of "app.utils.IsServiceInitialized", kept until the process ends.
std::mutex g_registration_lock;
tyk::event_routing::registration_handle g_registration;

void register_is_service_initialized() {
  namespace detail = tyk::event_routing::detail;
  tyk::event_routing::registration_handle handle = detail::register_request(
      kIsServiceInitializedRequest,
      detail::json_request_adapter(
          [](const Json::Value&, Json::Value& result, Json::Value&) { result = g_service_initialized.load(); }),
      kIsServiceInitializedRequest);
  std::lock_guard hold(g_registration_lock);
  std::swap(g_registration, handle);
  // The earlier registration, if any, ends here, outside the lock.
}

}  // namespace

namespace tyk::standalone {

// Creates the reporter (its construction registers its request, reads its switch and
// starts its statistics timer) and registers it; a failure is logged and the start-up
// goes on without it.
template <class Reporter>
void InitDorvakReporter() {
  static const tyk::log::area_tag tag("Dorvak");
  try {
    GetPluginManager()->Register(std::make_shared<Reporter>());
  } catch (const std::exception& e) {
    TYK_LOG(7, &tag, L"Failed to initialize DorvakReporter - error %hs", e.what());
  }
}

}  // namespace tyk::standalone

bool serviceInit() {
  TYK_LOG(2, &g_service_tag, L"Initializing service..");
  auto params = std::make_shared<batt::KQParamsProvider>();
  tyk::prenna::complete_operation_check(kProductId, tyk::ormela::CommandLine());
  auto paths = std::make_shared<Paths>(kProductRegistryKey);
  auto settings = std::make_shared<SettingsSvc>(*paths, kProductId);
  auto timer = std::make_shared<ScheduleTimer>();
  auto extractor = std::make_shared<batt::KQParametersExtractor>();
  const std::wstring log_folder = paths->GetLogFolder();
  tyk::files::create_directory_chain(log_folder);
  tyk::crashguard::g_crashGuardModule->Install(log_folder, kCrashGuardFirst, kCrashGuardSecond);
  UnifyInstallationLanguage(settings);

  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  manager->Register(params);
  manager->Register(paths);
  manager->Register(settings);
  manager->Register(timer);
  manager->Register(extractor);

  EventManager::Instance()->Init();
  auto identity = std::make_shared<ProductIdentity>(kProductCode, kProductSubcode);
  EventManager::Instance()->ConfigureClient();
  tyk::event_manager::detail::set_product_identity(identity);

  bool debug_logging = false;
  settings->GetBool(kDebugLoggingSetting, &debug_logging);
  if (debug_logging) {
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    if (logger) logger->set_level(0);
  }

  manager->Register(std::make_shared<batt::KQRpc>());
  register_is_service_initialized();

  try {
    InitDorvakReporter<batt::KQDorvakReporter>();
    InitIpm();
    InitGeneralManager();
    PerfMeter::StartPerformanceMeterModule();
    batt::InitPerformanceModule();
    TYK_LOG(2, &g_service_tag, L"Service initialized");
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_service_tag, L"Service Init FAILED (%hs)", e.what());
    return false;
  }
  return true;
}

void serviceRun() {
  TYK_LOG(2, &g_service_tag, L"Running service..");
  if (auto settings = std::dynamic_pointer_cast<SettingsSvc>(GetPlugin<ISettingsSvc>(GetPluginManager())))
    RegisterSettingsRPCHandlers(*settings);
  StartNEVOServer();
  batt::StartKelvaranClient();
  StartOPMServer();
  StartGeneralManager();
  batt::StartPerformanceModule();
  StartDorvakReporter();
  g_service_initialized = true;
  TYK_LOG(2, &g_service_tag, L"ServiceRun finished");
}

bool serviceStop() {
  TYK_LOG(2, &g_service_tag, L"Stopping service...");
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  StopOPMServer();
  if (auto client = GetPlugin<IKelvaranClient>(manager)) client->Stop();
  ShutdownIpm();
  batt::StopPerformanceModule();
  StopGeneralManager();
  if (auto meter = GetPlugin<PerfMeter::PerformanceMeterModule>(manager)) meter->StopUpdateTimer();
  if (GetPlugin<ISettingsSvc>(manager)) UnregisterSettingsRPCHandlers();
  StopDorvakReporter();
  EventManager::Instance()->Uninit();
  PerfMeter::g_performanceMeterModule.reset();
  std::static_pointer_cast<PluginManager>(manager)->Clear();
  TYK_LOG(2, &g_service_tag, L"Service stopped");
  return true;
}

bool serviceShutdown() {
  TYK_LOG(2, &g_service_tag, L"Service Shutdown");
  if (auto performance = GetPlugin<batt::PerformanceModule>(GetPluginManager())) performance->SetShutdown(true);
  return serviceStop();
}
