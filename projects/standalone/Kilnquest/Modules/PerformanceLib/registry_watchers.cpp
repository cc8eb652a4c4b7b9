// Two threads of the performance module that follow registry values Windows changes
// behind the service's back: the Bluetooth service's "State" (only where the radio
// manager's notification cannot be had) and the active power scheme, whose change to a
// scheme other than the product's own is the user's choice of plan: it is recorded as
// the user's default and the module returns to profile 0. Both run from Run to Stop; a
// failure to open, arm or wait ends a watcher for the rest of the service's life. Each
// thread holds a reference to the module, so that a watcher Stop could not wait for never
// reaches a module that is gone.
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "guid_text.h"
#include "log/line_prefix.h"
#include "optimization_descriptor.h"
#include "performance_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kBluetoothStateKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks\\";
constexpr wchar_t kPowerSchemesKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
constexpr wchar_t kUserDefaultScheme[] = L"zecfg://usercfg/Performance/UserDefaultScheme";
constexpr REGSAM kWatchAccess = KEY_QUERY_VALUE | KEY_NOTIFY | KEY_WOW64_64KEY;

// Open, arm, wait for a change or the stop event (a change first when both are set),
// arm again over the whole subtree, handle the change.
void WatchKey(const wchar_t* path, bool subtreeFirst, HANDLE stop, const std::function<void(HKEY)>& changed) {
  HKEY key = nullptr;
  if (!stop || RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, kWatchAccess, &key) != ERROR_SUCCESS) return;
  HANDLE notified = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (notified &&
      RegNotifyChangeKeyValue(key, subtreeFirst, REG_NOTIFY_CHANGE_LAST_SET, notified, TRUE) == ERROR_SUCCESS) {
    const HANDLE events[] = {notified, stop};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      // Armed again before the value is read: a change made while this one is handled
      // wakes the next wait instead of going unseen.
      const bool armed =
          RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, notified, TRUE) == ERROR_SUCCESS;
      try {
        changed(key);
      } catch (const std::exception& e) {
        TYK_LOG(7, &g_tag, L"batt::PerformanceModule registry watcher exception: %hs", e.what());
      } catch (...) {
        TYK_LOG(7, &g_tag, L"batt::PerformanceModule registry watcher BUG: nonstandard exception");
      }
      if (!armed) break;
    }
  }
  if (notified) CloseHandle(notified);
  RegCloseKey(key);
}

// The thread's own reference to the module, released when the watcher ends.
std::unique_ptr<std::shared_ptr<PerformanceModule>> ThreadReference(void* context) {
  return std::unique_ptr<std::shared_ptr<PerformanceModule>>(static_cast<std::shared_ptr<PerformanceModule>*>(context));
}

}  // namespace

unsigned __stdcall PerformanceModule::WatchBluetoothState(void* context) {
  const auto module = ThreadReference(context);
  PerformanceModule* self = module->get();
  WatchKey(kBluetoothStateKey, true, self->watcherStopEvent.get(), [self](HKEY key) {
    DWORD state = 0, size = sizeof state;
    if (RegQueryValueExW(key, L"State", nullptr, nullptr, reinterpret_cast<BYTE*>(&state), &size) == ERROR_SUCCESS &&
        size == sizeof state)
      self->BluetoothStateChanged(state);
  });
  return 0;
}

unsigned __stdcall PerformanceModule::WatchActivePowerScheme(void* context) {
  const auto module = ThreadReference(context);
  PerformanceModule* self = module->get();
  // The key alone at first: its subtree changes with every value written into a scheme.
  WatchKey(kPowerSchemesKey, false, self->watcherStopEvent.get(),
           [self](HKEY key) { self->ActivePowerSchemeChanged(key); });
  return 0;
}

void PerformanceModule::BluetoothStateChanged(DWORD state) {
  std::lock_guard hold(moduleLock);
  if (stopped) return;
  RadioStateChangedLocked(OptimizationTypeBluetooth, state == 1 ? 1 : 0, true);
}

void PerformanceModule::ActivePowerSchemeChanged(HKEY key) {
  DWORD size = 0;
  if (RegQueryValueExW(key, L"ActivePowerScheme", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return;
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, L"ActivePowerScheme", nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS)
    return;
  const std::wstring text = L"{" + std::wstring(value.data()) + L"}";
  GUID scheme{};
  if (!GuidFromText(text, scheme)) return;
  if (IsEqualGUID(scheme, OwnPowerScheme())) return;
  // A plan chosen outside the product, also while a switch is pending: it is the user's,
  // and the machine returns to the system default.
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::ActivePowerSchemeChanged %s", text.c_str());
  if (auto settingsSvc = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(pluginManager))
    settingsSvc->SetString(kUserDefaultScheme, text);
  ChangeProfile(0, true);
}

}  // namespace batt
