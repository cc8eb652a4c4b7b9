// Interim: the module records what reaches it; it applies no profile yet.
#include "performance_module.h"

#include <powerbase.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "interim_log.h"
#include "standalone/plugin_manager.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("Performance");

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

void ModeManager::SessionChanged(DWORD session) {
  KQ_INTERIM_LOG(&g_tag, L"batt::ModeManager::SessionChanged(%u)", session);
}

PerformanceModule::PerformanceModule() : mode_manager_(std::make_shared<ModeManager>()) {}

void PerformanceModule::PowerEvent(DWORD event_type, const POWERBROADCAST_SETTING* setting) {
  if (setting)
    KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::PowerEvent(%u, %s, %s)", event_type,
                   guid_text(setting->PowerSetting).c_str(), value_text(*setting).c_str());
  else
    KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::PowerEvent(%u)", event_type);
}

void PerformanceModule::SetWifiEnable(int reserved, bool enabled, int notify) {
  KQ_INTERIM_LOG(&g_tag, L"batt::PerformanceModule::SetWifiEnable(%d, %d, %d)", reserved, enabled ? 1 : 0, notify);
}

void InitPerformanceModule() {
  g_module = std::make_shared<PerformanceModule>();
  tyk::standalone::GetPluginManager()->Register(g_module);
  KQ_INTERIM_LOG(&g_tag, L"batt::InitPerformanceModule");
}

void StartPerformanceModule() { KQ_INTERIM_LOG(&g_tag, L"batt::StartPerformanceModule"); }

void StopPerformanceModule() {
  std::shared_ptr<PerformanceModule> module = std::move(g_module);
  if (!module) return;
  if (module->IsShutdown())
    KQ_INTERIM_LOG(&g_tag, L"batt::StopPerformanceModule: the current profile stays in force");
  else
    KQ_INTERIM_LOG(&g_tag, L"batt::StopPerformanceModule: profile 0");
}

}  // namespace batt
