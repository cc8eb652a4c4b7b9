// The service's process as far as the performance module goes, for the tests. Run by the
// service control manager as KilnquestSvc, it creates the plug-ins as the service's init
// does (parameters provider, paths, settings service, schedule timer, RPC service), then
// inits and runs the performance module, registers the four power-setting notifications
// and serves: power events are copied and handed to the module in order on a worker
// thread, as are the arrivals and removals of Wi-Fi adapters (network adapter
// interfaces); session changes go to the session table and, for a logon, to the module;
// STOP stops the module (back to profile 0), PRESHUTDOWN marks the system shutdown first.
// Started with "/visualEffects" or "/uninstall" it answers those commands as the
// service's program does.
#include <windows.h>

#include <dbt.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "init_logger.h"
#include "kq_params_provider.h"
#include "kq_rpc.h"
#include "lifetime/main_at_exit.h"
#include "performance_module.h"
#include "service_commands.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "standalone/ui_sessions.h"
#include "wifi_adapter_switch.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using namespace tyk::standalone;

constexpr wchar_t kServiceName[] = L"KilnquestSvc";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
const GUID* const kPowerSettings[] = {&GUID_ACDC_POWER_SOURCE, &GUID_BATTERY_PERCENTAGE_REMAINING,
                                      &GUID_CONSOLE_DISPLAY_STATE, &GUID_POWERSCHEME_PERSONALITY};
// Network adapters' device interfaces.
constexpr GUID kNetworkAdapterInterface = {0xcac88484, 0x7515, 0x4c03, {0x82, 0xe6, 0x71, 0xa8, 0x7a, 0xba, 0xc3, 0x61}};

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

// Power and device events, copied on the dispatcher thread and handed over one at a time.
class ServiceEvents {
 public:
  void post(std::function<void()> work) {
    std::lock_guard hold(lock_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
  }
  void power(DWORD type, const void* data) {
    std::vector<unsigned char> copy;
    if (type == PBT_POWERSETTINGCHANGE && data) {
      auto* setting = static_cast<const POWERBROADCAST_SETTING*>(data);
      size_t size = offsetof(POWERBROADCAST_SETTING, Data) + setting->DataLength;
      copy.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
    }
    post([type, copy = std::move(copy)]() mutable {
      if (auto module = batt::GetPerformanceModule())
        module->PowerEvent(type, copy.empty() ? nullptr : reinterpret_cast<POWERBROADCAST_SETTING*>(copy.data()));
    });
  }
  // A network adapter came or went: Wi-Fi is on or off only when it is a Wi-Fi adapter.
  void device(DWORD type, const void* data) {
    auto* header = static_cast<const DEV_BROADCAST_HDR*>(data);
    const size_t name = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if ((type != DBT_DEVICEARRIVAL && type != DBT_DEVICEREMOVECOMPLETE) || !header ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header->dbch_size < name)
      return;
    const auto* broadcast = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    std::wstring path(broadcast->dbcc_name, wcsnlen(broadcast->dbcc_name, (header->dbch_size - name) / sizeof(WCHAR)));
    post([type, path = std::move(path)] {
      if (!IsWifiAdapterInterface(path)) return;
      if (auto module = batt::GetPerformanceModule()) module->SetWifiEnable(false, type == DBT_DEVICEARRIVAL, true);
    });
  }
  void run() {
    worker_ = std::thread([this] {
      std::unique_lock hold(lock_);
      for (;;) {
        changed_.wait(hold, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        work();
        hold.lock();
      }
    });
  }
  void stop() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::thread worker_;
};

ServiceEvents g_events;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, state == SERVICE_RUNNING ? 0u : 5000u};
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI control_handler(DWORD code, DWORD type, LPVOID data, LPVOID) {
  switch (code) {
    case SERVICE_CONTROL_PRESHUTDOWN:
      if (auto module = batt::GetPerformanceModule()) module->SetShutdown(true);
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      g_events.power(type, data);
      return NO_ERROR;
    case SERVICE_CONTROL_DEVICEEVENT:
      g_events.device(type, data);
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE: {
      auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(data);
      EventRoutingSessionChange(type, notification);
      if (type == WTS_SESSION_LOGON && notification)
        if (auto module = batt::GetPerformanceModule()) module->SessionChanged(notification->dwSessionId);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_START_PENDING, 0);
  InitLogger();
  auto manager = GetPluginManager();
  manager->Register(std::make_shared<batt::KQParamsProvider>());
  auto paths = std::make_shared<Paths>(kProductKey);
  manager->Register(paths);
  manager->Register(std::make_shared<SettingsSvc>(*paths, L"zentu-kq"));
  manager->Register(std::make_shared<ScheduleTimer>());
  manager->Register(std::make_shared<batt::KQRpc>());
  batt::InitPerformanceModule();
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_POWEREVENT |
                              SERVICE_ACCEPT_SESSIONCHANGE);
  g_events.run();
  batt::StartPerformanceModule();
  std::vector<HPOWERNOTIFY> notifications;
  for (const GUID* setting : kPowerSettings)
    notifications.push_back(RegisterPowerSettingNotification(g_status, setting, DEVICE_NOTIFY_SERVICE_HANDLE));
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kNetworkAdapterInterface;
  HDEVNOTIFY adapters = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);

  WaitForSingleObject(g_stop, INFINITE);
  report(SERVICE_STOP_PENDING, 0);
  for (HPOWERNOTIFY notification : notifications)
    if (notification) UnregisterPowerSettingNotification(notification);
  if (adapters) UnregisterDeviceNotification(adapters);
  batt::StopPerformanceModule();
  g_events.stop();
  std::static_pointer_cast<PluginManager>(manager)->Clear();
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char**) {
  // The service's program started again as the visual-effects helper.
  int code = 0;
  if (argc > 1 && RunServiceCommand(&code)) return code;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
  code = StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
  tyk::main::impl::run_at_exit_actions();
  return code;
}
