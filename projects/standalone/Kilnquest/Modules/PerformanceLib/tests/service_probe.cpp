// The service's process as far as the optimisations go, run by the service control
// manager as KilnquestSvc in the end-to-end tests: it creates the plug-ins the mode
// manager needs and the mode manager (whose optimisations restore what an earlier run
// left recorded), hands session logons to the mode manager, and stops with profile 0 as
// an ordinary stop of the service does. The custom controls 128, 129 and 130 set the
// target profile 0, 1 and 2. Started with "/visualEffects" or "/uninstall" it answers
// those commands as the service's program does.
#include <windows.h>

#include <memory>
#include <mutex>

#include "lifetime/main_at_exit.h"
#include "log/log.h"
#include "mode_manager.h"
#include "service_commands.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/files.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using namespace tyk::standalone;

constexpr wchar_t kServiceName[] = L"KilnquestSvc";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr DWORD kFirstProfileControl = 128;

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
std::mutex g_lock;  // guards g_manager against the stop
batt::ModeManager* g_manager = nullptr;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, state == SERVICE_RUNNING ? 0u : 30000u};
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI control_handler(DWORD code, DWORD type, LPVOID data, LPVOID) {
  if (code == SERVICE_CONTROL_STOP) {
    SetEvent(g_stop);
    return NO_ERROR;
  }
  std::lock_guard lock(g_lock);
  if (code == SERVICE_CONTROL_SESSIONCHANGE) {
    if (type == WTS_SESSION_LOGON && g_manager)
      g_manager->SessionChanged(static_cast<int32_t>(static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId));
    return NO_ERROR;
  }
  if (code >= kFirstProfileControl && code <= kFirstProfileControl + 2) {
    if (g_manager) g_manager->SetTargetProfile(static_cast<int32_t>(code - kFirstProfileControl));
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_START_PENDING, 0);
  {
    auto plugins = GetPluginManager();
    auto paths = std::make_shared<Paths>(kProductKey);
    tyk::log::set_log_file(tyk::files::path_combine(paths->GetLogFolder(), L"KilnquestSvc.log").c_str());
    plugins->Register(paths);
    plugins->Register(std::make_shared<SettingsSvc>(*paths, L"zentu-kq"));
    auto manager = std::make_unique<batt::ModeManager>();
    {
      std::lock_guard lock(g_lock);
      g_manager = manager.get();
    }
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE);

    WaitForSingleObject(g_stop, INFINITE);
    report(SERVICE_STOP_PENDING, 0);
    // An ordinary stop returns the machine to profile 0 before the service ends: the
    // manager serves a pending target before its thread ends.
    {
      std::lock_guard lock(g_lock);
      g_manager = nullptr;
    }
    manager->SetTargetProfile(0);
    manager.reset();
    std::static_pointer_cast<PluginManager>(plugins)->Clear();
  }
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char**) {
  int code = 0;
  if (argc > 1 && RunServiceCommand(&code)) return code;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) code = static_cast<int>(GetLastError());
  tyk::main::impl::run_at_exit_actions();
  return code;
}
