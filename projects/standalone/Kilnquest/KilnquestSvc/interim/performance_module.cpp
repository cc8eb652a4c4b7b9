// Interim: the module hands session logons and the stop's profile to the mode manager
// and records the power and adapter events that reach it; it switches no profile of its
// own accord yet.
#include "performance_module.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "interim_log.h"
#include "standalone/plugin_manager.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("Performance");

std::shared_ptr<ModeManager> g_mode_manager;
std::shared_ptr<PerformanceModule> g_module;

std::wstring guid_text(const GUID& g) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// A DWORD setting in decimal, a GUID as text, anything else by its length.
std::wstring value_text(const POWERBROADCAST_SETTING& setting) {
  if (setting.DataLength == sizeof(DWORD)) {
    DWORD value;
    std::memcpy(&value, setting.Data, sizeof value);
    return std::to_wstring(value);
  }
  if (setting.DataLength == sizeof(GUID)) {
    GUID value;
    std::memcpy(&value, setting.Data, sizeof value);
    return guid_text(value);
  }
  return std::to_wstring(setting.DataLength) + L" bytes";
}

}  // namespace

PerformanceModule::PerformanceModule(std::shared_ptr<ModeManager> mode_manager)
    : mode_manager_(std::move(mode_manager)) {}

void PerformanceModule::PowerEvent(DWORD eventType, const void* data) {
  if (const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(data))
    KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::PowerEvent(%u, %s, %s)", eventType,
                   guid_text(setting->PowerSetting).c_str(), value_text(*setting).c_str());
  else
    KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::PowerEvent(%u)", eventType);
}

void PerformanceModule::SetWifiEnable(int reserved, bool enabled, int notify) {
  KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::SetWifiEnable(%d, %d, %d)", reserved, enabled ? 1 : 0, notify);
}

std::shared_ptr<ModeManager> PerformanceModule::GetModeManager() {
  std::lock_guard hold(lock_);
  return mode_manager_;
}

void PerformanceModule::Stop() {
  std::shared_ptr<ModeManager> manager;
  {
    std::lock_guard hold(lock_);
    manager.swap(mode_manager_);
  }
  if (!manager) return;
  if (shutdown_) {
    KQ_INTERIM_LOG(&g_tag, L"batt::StopPerformanceModule: the current profile stays in force");
  } else {
    KQ_INTERIM_LOG(&g_tag, L"batt::StopPerformanceModule: profile 0");
    manager->SetTargetProfile(0);
  }
  // The last reference: the switch thread serves the target, then ends.
}

void InitPerformanceModule() {
  g_mode_manager = std::make_shared<ModeManager>();
  g_module = std::make_shared<PerformanceModule>(g_mode_manager);
  tyk::standalone::GetPluginManager()->Register(g_module);
  KQ_INTERIM_LOG(&g_tag, L"batt::InitPerformanceModule");
}

void StartPerformanceModule() { KQ_INTERIM_LOG(&g_tag, L"batt::StartPerformanceModule"); }

void StopPerformanceModule() {
  std::shared_ptr<PerformanceModule> module = std::move(g_module);
  g_mode_manager.reset();
  if (module) module->Stop();
}

}  // namespace batt
