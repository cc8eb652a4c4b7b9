/*
 * Extends the framework's telemetry reporter with a periodic statistics event. A schedule-timer
 * callback gathers machine, settings and meter values into one JSON object, sends it under the id
 * "kqstats", then records the send time. The overrides route that id: GetEventCategory maps it to
 * category 42, IsCategoryEnabled admits 42 without asking the base, and CreateEvent fills the
 * statistics protobuf from the JSON. Other ids and categories go to the base reporter. The timer
 * is created in the constructor and deleted in the destructor. The callback reaches the reporter
 * through its context pointer.
 */
#include "kq_dorvak_reporter.h"

#include <objbase.h>

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <list>

#include "display_brightness.h"
#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "performance_meter_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/kilnquest/kilnquest.pb.h"
#include "utils/devices.h"
#include "utils/smbios_info.h"
#include "utils/string_conv.h"

namespace batt {

namespace {

using tyk::standalone::GetPlugin;
using tyk::standalone::GetPluginManager;

constinit const tyk::log::area_tag g_tag("Dorvak");

// Category of the statistics event; the three overrides key on it, and it is passed to MakeEvent.
constexpr int kStatistics = 42;
// Unix time of the last successful send; read when the timer starts and written after each send.
constexpr wchar_t kLastSend[] = L"zecfg://usercfg/Statistics/lastSend";
// 43200 s is 12 hours. It is the timer's repeat period and is also passed to FirstDueSeconds as
// the period.
constexpr DWORD kStatisticsPeriod = 43200;  // s
// 900 s is 15 minutes, the shortest first delay passed to FirstDueSeconds.
constexpr DWORD kStatisticsMinimum = 900;   // s
// Device class listed by processor_model; it is parsed by CLSIDFromString before use.
constexpr wchar_t kProcessorClass[] = L"{50127dc3-0f36-415e-a6cc-4cb3be910b65}";

// The user's settings of the report, in the order they are read.
constexpr struct {
  const char* key;
  const wchar_t* path;
} kSettings[] = {
    {"wifi_status", L"zecfg://usercfg/Performance/WifiEnable"},
    {"bluetooth_status", L"zecfg://usercfg/Performance/BluetoothEnable"},
    {"active_profile", L"zecfg://usercfg/Performance/BatteryCurrentProfile"},
    {"automode_ac", L"zecfg://usercfg/Performance/BatteryAutoACMode"},
    {"automode_dc", L"zecfg://usercfg/Performance/BatteryAutoDCMode"},
};

// The report's fields are int32: a wider number keeps its low 32 bits, read as signed
// (0xFFFFFFFF is -1), so that one odd value does not lose the report.
Json::Int low_32_bits(uint64_t value) { return static_cast<Json::Int>(static_cast<uint32_t>(value)); }

// The friendly name of the first processor device, empty when none is listed.
std::wstring processor_model(bool& listed) {
  CLSID processor_class{};
  listed = false;
  // A class string that fails to parse leaves listed false and returns an empty name.
  if (FAILED(CLSIDFromString(kProcessorClass, &processor_class))) return {};
  const std::list<tyk::systools::device_record> devices = tyk::systools::enum_devices(&processor_class);
  if (devices.empty()) return {};
  // Only the first record is used. listed separates "no device" from a device whose friendly name
  // is empty, so the caller adds cpu_model in the second case too.
  listed = true;
  return devices.front().friendly_name;
}

// The report's JSON document; throws tyk::exceptions::error when the machine's maker cannot
// be read. A setting that cannot be read is left out.
Json::Value gather_statistics(tyk::standalone::ISettingsSvc& settings, PerfMeter::PerformanceMeterModule& meter) {
  Json::Value data(Json::objectValue);
  char maker[tyk::systools::smbios_info_size];
  // get_smbios_info returns zero on failure. The thrown error carries GetLastError's code and
  // aborts the whole report; SendStatistics catches it.
  if (tyk::systools::get_smbios_info(maker) == 0)
    throw tyk::exceptions::error(GetLastError(), "Unable to get computer manufacturer!");
  // The firmware's bytes need not be UTF-8; what is not becomes U+FFFD.
  data["laptop_vendor"] = to_narrow(to_wide(std::string(maker)));

  bool listed = false;
  const std::wstring model = processor_model(listed);
  if (listed) data["cpu_model"] = to_narrow(model);

  // Display 0's brightness is added unconditionally.
  data["brightness"] = static_cast<Json::Int>(PresentDisplayBrightness(0));

  for (const auto& setting : kSettings) {
    uint64_t value = 0;
    // Only settings read with status 0 get a key. For example, a stored 0x100000002 keeps its low
    // 32 bits and becomes 2.
    if (settings.GetQword(setting.path, &value) == 0) data[setting.key] = low_32_bits(value);
  }
  // The meter's remaining time goes through the same 32-bit truncation.
  data["remaining_time"] = low_32_bits(meter.GetRemainingTime());
  std::wstring average;
  if (settings.GetString(L"zecfg://usercfg/Performance/avgBatteryTimeStr", average) == 0)
    data["average_battery_life"] = to_narrow(average);
  // Whatever GetBatteryStatistics returns is stored under "info".
  data["info"] = meter.GetBatteryStatistics();
  return data;
}

}  // namespace

// The timer is armed during construction, so the callback can fire as soon as its first delay
// passes. If the schedule timer plug-in is missing, no timer exists and no statistics are ever
// sent.
KQDorvakReporter::KQDorvakReporter() { StartStatisticsTimer(); }

KQDorvakReporter::~KQDorvakReporter() {
  try {
    // The call is wrapped so that a failure is logged instead of escaping the destructor.
    statisticsTimer.Delete();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::KQDorvakReporter::~KQDorvakReporter exception: %hs", e.what());
  }
}

int KQDorvakReporter::GetEventCategory(const std::wstring& event_id, const Json::Value& data) {
  // Any other id gets the base reporter's category.
  return event_id == L"kqstats" ? kStatistics : DorvakReporter::GetEventCategory(event_id, data);
}

bool KQDorvakReporter::IsCategoryEnabled(int category) {
  return category == kStatistics || DorvakReporter::IsCategoryEnabled(category);
}

std::shared_ptr<tyk::event_manager::IEvent> KQDorvakReporter::CreateEvent(int category, const Json::Value& data) {
  if (category != kStatistics) return DorvakReporter::CreateEvent(category, data);
  const uint32_t product_code = EventProductCode();
  com::zentu::analytics::v4::proto::KilnquestStats statistics;
  // JSON that FillFromJson cannot map yields a null event.
  if (!FillFromJson(data, statistics)) return nullptr;
  return MakeEvent(product_code, kStatistics, 1, statistics);
}

void KQDorvakReporter::StartStatisticsTimer() {
  std::shared_ptr<tyk::standalone::IScheduleTimer> timer =
      GetPlugin<tyk::standalone::IScheduleTimer>(GetPluginManager());
  if (!timer) {
    TYK_LOG(7, &g_tag, L"Could not get timer interface 0x%08X", GetLastError());
    return;
  }
  int64_t last = 0;
  if (auto settings = GetPlugin<tyk::standalone::ISettingsSvc>(GetPluginManager())) settings->GetQword(kLastSend, &last);
  // A missing setting leaves last at 0. Example by the header's rule: a last send 2 hours ago
  // gives a first delay of 10 hours (36000 s).
  const DWORD delay = FirstDueSeconds(last, UnixTimeNow(), kStatisticsPeriod, kStatisticsMinimum);
  // Both times are converted to milliseconds; this object is passed as the callback's context.
  if (!statisticsTimer.Create(timer, &SendStatistics, this, delay * 1000, kStatisticsPeriod * 1000))
    TYK_LOG(7, &g_tag, L"Could not create statistics timer for writing 0x%08X", GetLastError());
}

void CALLBACK KQDorvakReporter::SendStatistics(PVOID context, BOOLEAN) {
  auto* self = static_cast<KQDorvakReporter*>(context);
  try {
    std::shared_ptr<tyk::standalone::IPluginManager> manager = GetPluginManager();
    auto meter = GetPlugin<PerfMeter::PerformanceMeterModule>(manager);
    auto settings = GetPlugin<tyk::standalone::ISettingsSvc>(manager);
    // A missing meter or settings plug-in skips this round without logging; the periodic timer
    // tries again 12 hours later.
    if (!meter || !settings) return;
    self->SendEvent(L"kqstats", gather_statistics(*settings, *meter));
    // The send time is stored only after SendEvent returns without throwing, so a failed report
    // does not push back the next start's first delay.
    settings->SetQword(kLastSend, static_cast<uint64_t>(UnixTimeNow()));
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::KQDorvakReporter::SendStatistics exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::KQDorvakReporter::SendStatistics BUG: nonstandard exception");
  }
}

}  // namespace batt
