#include "service_events.h"

#include <dbt.h>
#include <wtsapi32.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "init_logger.h"
#include "performance_module.h"
#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/ui_sessions.h"
#include "wifi_adapter_switch.h"

namespace {

using namespace tyk::standalone;

// Execute once, long function.
constexpr ULONG kWorkItemFlags = WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION;
// Adapters of this interface prefix are never the machine's own radios.
constexpr wchar_t kIgnoredInterfacePrefix[] = L"\\\\?\\{5d624f94-8850-40c3-a3fa-a4fd2080baf3}";
constexpr size_t kIgnoredInterfacePrefixLength = sizeof(kIgnoredInterfacePrefix) / sizeof(wchar_t) - 1;

// A work item owns itself from the moment its timer exists; its callback frees it. The
// creator keeps `creating` locked while the timer is made, so the callback sees the
// timer's handle.
struct WorkItem {
  HANDLE timer = nullptr;
  std::mutex creating;
};

struct PowerWorkItem : WorkItem {
  DWORD eventType = 0;
  std::unique_ptr<unsigned char[]> setting;  // a POWERBROADCAST_SETTING, or empty
};

struct DeviceWorkItem : WorkItem {
  DWORD eventType = 0;
  GUID interfaceClass{};
  std::wstring devicePath;
};

// Hands the item to the schedule timer; it is freed here when no timer could be made.
template <class Item>
void schedule(IScheduleTimer& timer, std::unique_ptr<Item> item, WAITORTIMERCALLBACK callback) {
  Item* raw = item.get();
  std::unique_lock hold(raw->creating);
  if (!timer.CreateTimer(&raw->timer, callback, raw, 0, 0, kWorkItemFlags)) {
    TYK_LOG(7, &g_service_tag, L"cannot schedule the event (error %u)", GetLastError());
    return;
  }
  item.release();
}

// The item's timer, once its creator is done with it.
HANDLE timer_of(WorkItem& item) {
  std::lock_guard hold(item.creating);
  return item.timer;
}

void delete_timer(HANDLE handle) {
  if (auto manager = GetPluginManager())
    if (auto timer = GetPlugin<IScheduleTimer>(manager)) timer->DeleteTimer(handle, false);
}

VOID CALLBACK power_work(PVOID context, BOOLEAN) {
  std::unique_ptr<PowerWorkItem> item(static_cast<PowerWorkItem*>(context));
  try {
    HANDLE timer = timer_of(*item);
    TYK_LOG(2, &g_service_tag, L"Power Event notification (eventType: %u)", item->eventType);
    if (auto performance = GetPlugin<batt::PerformanceModule>(GetPluginManager()))
      performance->PowerEvent(item->eventType, reinterpret_cast<const POWERBROADCAST_SETTING*>(item->setting.get()));
    delete_timer(timer);
  } catch (...) {
    // The item goes in any case.
  }
}

VOID CALLBACK device_work(PVOID context, BOOLEAN) {
  std::unique_ptr<DeviceWorkItem> item(static_cast<DeviceWorkItem*>(context));
  try {
    HANDLE timer = timer_of(*item);
    TYK_LOG(2, &g_service_tag, L"Device Event notification (eventType: %u)", item->eventType);
    TYK_LOG(2, &g_service_tag, L"Device Event notification device: %s", item->devicePath.c_str());
    if (auto performance = GetPlugin<batt::PerformanceModule>(GetPluginManager()))
      performance->SetWifiEnable(false, item->eventType == DBT_DEVICEARRIVAL, true);
    delete_timer(timer);
  } catch (...) {
    // The item goes in any case.
  }
}

}  // namespace

void powerEventNotification(DWORD eventType, LPVOID eventData) {
  try {
    auto item = std::make_unique<PowerWorkItem>();
    item->eventType = eventType;
    if (eventType == PBT_POWERSETTINGCHANGE && eventData) {
      // Copied now: the system's record is gone once the handler returns.
      const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(eventData);
      const size_t size = offsetof(POWERBROADCAST_SETTING, Data) + setting->DataLength;
      item->setting = std::make_unique<unsigned char[]>(setting->DataLength + 23);
      std::memcpy(item->setting.get(), setting, size);
    }
    std::shared_ptr<IScheduleTimer> timer = GetPlugin<IScheduleTimer>(GetPluginManager());
    if (!timer) return;
    schedule(*timer, std::move(item), power_work);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_service_tag, L"powerEventNotification exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_service_tag, L"powerEventNotification BUG: nonstandard exception");
  }
}

void deviceEventNotification(DWORD eventType, LPVOID eventData) {
  try {
    if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return;
    std::shared_ptr<IPluginManager> manager = GetPluginManager();
    if (!manager) return;
    std::shared_ptr<IScheduleTimer> timer = GetPlugin<IScheduleTimer>(manager);
    if (!timer) return;
    // The broadcast's type first: only an interface broadcast carries a path to read.
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(eventData);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
      return;
    const auto* broadcast = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
    const size_t capacity = (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(WCHAR);
    std::wstring path(broadcast->dbcc_name, wcsnlen(broadcast->dbcc_name, capacity));
    if (path.compare(0, kIgnoredInterfacePrefixLength, kIgnoredInterfacePrefix) == 0) return;
    // Wi-Fi follows the arrivals and removals of Wi-Fi adapters, never of wired ones.
    if (!IsWifiAdapterInterface(path)) return;
    auto item = std::make_unique<DeviceWorkItem>();
    item->eventType = eventType;
    item->interfaceClass = broadcast->dbcc_classguid;
    item->devicePath = std::move(path);
    schedule(*timer, std::move(item), device_work);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_service_tag, L"deviceEventNotification exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_service_tag, L"deviceEventNotification BUG: nonstandard exception");
  }
}

void serviceSessionChange(DWORD eventType, LPVOID eventData) {
  try {
    const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
    if (!notification) return;
    TYK_LOG(2, &g_service_tag, L"Session change notification (stateChange: %u, session: %u)", eventType,
            notification->dwSessionId);
    EventRoutingSessionChange(eventType, notification);
    // The module logs the hand-over and passes the logon to its mode manager, which
    // calls every optimisation's session hook.
    if (eventType == WTS_SESSION_LOGON)
      if (auto performance = GetPlugin<batt::PerformanceModule>(GetPluginManager()))
        performance->SessionChanged(notification->dwSessionId);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_service_tag, L"Exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_service_tag, L"BUG: Non-standard exception caught!");
  }
}
