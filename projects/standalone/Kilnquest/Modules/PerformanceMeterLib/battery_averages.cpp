// The historical battery life of BatteryDevicesInfo: stored in the user settings beside
// its text form, seeded once from powercfg's battery report, refined by the measured
// discharges the performance meter hands in.
#include <windows.h>
#include <versionhelpers.h>

#include <cstring>

#include "battery_devices_info.h"
#include "battery_report.h"
#include "log/line_prefix.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "utils/string_conv.h"

namespace PerfMeter {

namespace {

const tyk::log::area_tag g_tag("performanceMeterModule");

constexpr wchar_t kAvgBatteryTime[] = L"zecfg://usercfg/Performance/avgBatteryTime";
constexpr wchar_t kAvgBatteryTimeDesign[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesign";
constexpr wchar_t kAvgBatteryTimeStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeStr";
constexpr wchar_t kAvgBatteryTimeDesignStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesignStr";
// LoadStoredAverages reads these only as a fallback when the main pair holds a zero; nothing in
// this file writes them.
constexpr wchar_t kPreAvgBatteryTime[] = L"zecfg://usercfg/Performance/preAvgBatteryTime";
constexpr wchar_t kPreAvgBatteryTimeDesign[] = L"zecfg://usercfg/Performance/preAvgBatteryTimeDesign";

// Seconds in a day. A stored average must lie strictly between zero and this value.
constexpr int64_t kOneDay = 86400;
constexpr DWORD kPowerCfgDelay = 25000;  // ms after start, so that the service starts first
// Only this many bytes at the end of the report are read, so both duration cells must fall within
// them.
constexpr DWORD kTailBytes = 256;        // the two durations close the report
// The text that precedes each duration cell in the report; cell_text takes what follows it.
constexpr char kMarker[] = "class=\"hms\">";

// The text after `marker_end` up to the next "<"; empty when no "<" follows.
std::string cell_text(const std::string& text, size_t marker_end) {
  // For example, with text `class="hms">5:10:00</td>` and marker_end at the 5, the result is
  // "5:10:00".
  size_t close = text.find('<', marker_end);
  return close == std::string::npos ? std::string() : text.substr(marker_end, close - marker_end);
}

// For example, 86399 is valid, while 86400, 0 and any negative value are not.
bool valid_average(int64_t seconds) { return seconds > 0 && seconds < kOneDay; }

}  // namespace

void BatteryDevicesInfo::LoadStoredAverages() {
  if (settings) {
    settings->GetQword(kAvgBatteryTime, &avgBatteryTime);
    settings->GetQword(kAvgBatteryTimeDesign, &avgBatteryTimeDesign);
  }
  // A zero in either average sends both down the fallback chain: first the pre- keys, then the
  // battery report.
  if (avgBatteryTime == 0 || avgBatteryTimeDesign == 0) {
    if (settings) {
      settings->GetQword(kPreAvgBatteryTime, &avgBatteryTime);
      settings->GetQword(kPreAvgBatteryTimeDesign, &avgBatteryTimeDesign);
    }
    // LoadBatteryAverages may only schedule the powercfg timer, so both averages can still be zero
    // when the check below runs.
    if (avgBatteryTime == 0 || avgBatteryTimeDesign == 0) LoadBatteryAverages();
  }
  // The lock is taken only here because ReadBatteryAverages, reachable above, locks the same
  // non-recursive mutex.
  std::lock_guard hold(averagesMutex);
  if (!valid_average(avgBatteryTime) || !valid_average(avgBatteryTimeDesign)) {
    TYK_LOG(2, &g_tag, L"Battery device not previous stored averages");
    // Both averages are reset together, even when only one is out of range.
    avgBatteryTime = 0;
    avgBatteryTimeDesign = 0;
  }
}

void BatteryDevicesInfo::SetHistoricalAverages(int64_t batteryTime, int64_t batteryTimeDesign) {
  std::lock_guard hold(averagesMutex);
  if (batteryTime >= kOneDay || batteryTimeDesign >= kOneDay) return;
  // A zero average takes the new value as it is; otherwise old and new are averaged. For example,
  // 7200 and 3600 give 5400.
  avgBatteryTime = avgBatteryTime ? (avgBatteryTime + batteryTime) / 2 : batteryTime;
  avgBatteryTimeDesign = avgBatteryTimeDesign ? (avgBatteryTimeDesign + batteryTimeDesign) / 2 : batteryTimeDesign;
  std::wstring text = FormatTimeText(avgBatteryTime);
  std::wstring text_design = FormatTimeText(avgBatteryTimeDesign);
  // Without settings the averages still change in memory; only their persistence and the log line
  // are skipped.
  if (!settings) return;
  TYK_LOG(2, &g_tag, L"Updating average battery life: %s, at design capacity: %s", text.c_str(),
          text_design.c_str());
  settings->SetQword(kAvgBatteryTime, static_cast<uint64_t>(avgBatteryTime));
  settings->SetQword(kAvgBatteryTimeDesign, static_cast<uint64_t>(avgBatteryTimeDesign));
  settings->SetString(kAvgBatteryTimeStr, text);
  settings->SetString(kAvgBatteryTimeDesignStr, text_design);
}

void BatteryDevicesInfo::LoadBatteryAverages() {
  try {
    // On Windows before 8.1, no report is read or scheduled.
    if (!IsWindows8Point1OrGreater()) return;
    if (ReadBatteryAverages()) return;
    if (!scheduleTimer) return;
    // powerCfgTimer is stored under timerMutex. The callback takes the same mutex, so it reads the
    // handle only after CreateTimer has written it.
    std::lock_guard hold(timerMutex);
    if (!scheduleTimer->CreateTimer(&powerCfgTimer, &BatteryDevicesInfo::PowerCfgTimerCallback, this, kPowerCfgDelay,
                                    0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
      TYK_LOG(7, &g_tag, L"Error setting the timer for PowerCfg: %d", static_cast<int>(GetLastError()));
      return;
    }
    TYK_LOG(2, &g_tag, L"Setting the timer for PowerCfg");
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::LoadBatteryAverages exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::LoadBatteryAverages BUG: nonstandard exception");
  }
}

void CALLBACK BatteryDevicesInfo::PowerCfgTimerCallback(PVOID context, BOOLEAN) {
  try {
    // Both catch clauses keep any exception from leaving the CALLBACK into the system's timer
    // code.
    static_cast<BatteryDevicesInfo*>(context)->OnPowerCfgTimer();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::PowerCfgTimerCallback exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::PowerCfgTimerCallback BUG: nonstandard exception");
  }
}

void BatteryDevicesInfo::OnPowerCfgTimer() {
  std::lock_guard hold(timerMutex);
  if (closing) return;
  TYK_LOG(2, &g_tag, L"PowerCfg timer callback");
  // The tool's result is ignored; ReadBatteryAverages below decides by whether a report exists and
  // parses.
  execute_tool(*this);
  // From its own callback the timer is deleted without waiting. The reference this
  // object holds serves: a look-up in the plug-in manager could wait for a registry
  // that is destroying this object.
  if (scheduleTimer) scheduleTimer->DeleteTimer(powerCfgTimer, false);
  // This runs even when powercfg failed; an absent report just returns false.
  ReadBatteryAverages();
}

bool BatteryDevicesInfo::ReadBatteryAverages() {
  std::string text, text_design;
  if (!ExtractBatteryAverages(text, text_design)) return false;
  std::lock_guard hold(averagesMutex);
  // Seconds and text are both stored, so the settings keep the durations as the report wrote them.
  avgBatteryTime = ParseTimeText(text);
  avgBatteryTimeDesign = ParseTimeText(text_design);
  if (settings) {
    TYK_LOG(2, &g_tag, L"Saving previous average battery life: %S, at design capacity: %S", text.c_str(),
            text_design.c_str());
    settings->SetString(kAvgBatteryTimeStr, to_wide(text));
    settings->SetString(kAvgBatteryTimeDesignStr, to_wide(text_design));
    settings->SetQword(kAvgBatteryTime, static_cast<uint64_t>(avgBatteryTime));
    settings->SetQword(kAvgBatteryTimeDesign, static_cast<uint64_t>(avgBatteryTimeDesign));
  }
  return true;
}

bool BatteryDevicesInfo::ExtractBatteryAverages(std::string& batteryTime, std::string& batteryTimeDesign) {
  std::wstring path = BatteryReportPath();
  // A missing report returns false before opening. The open shares every mode so that powercfg can
  // still write or replace the file.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[kTailBytes + 4] = {};
  LARGE_INTEGER size{};
  DWORD read = 0;
  bool ok = GetFileSizeEx(file, &size);
  if (ok) {
    // A file shorter than the tail is read whole: for example, a 100-byte file is read from its
    // start.
    DWORD n = size.QuadPart < kTailBytes ? static_cast<DWORD>(size.QuadPart) : kTailBytes;
    LARGE_INTEGER back{};
    back.QuadPart = -static_cast<LONGLONG>(n);
    ok = SetFilePointerEx(file, back, nullptr, FILE_END) && ReadFile(file, buffer, n, &read, nullptr);
  }
  if (!ok) {
    CloseHandle(file);
    // ReadBatteryAverages passes empty strings, so a failed size query, seek or read returns false
    // there.
    return !batteryTime.empty();
  }
  std::string tail(buffer, read);
  size_t previous = std::string::npos, last = std::string::npos;
  // Tracks the last two marker ends. With markers at 10, 60 and 110 (ends 22, 72 and 122),
  // `previous` becomes 72 and `last` 122.
  for (size_t at = tail.find(kMarker); at != std::string::npos; at = tail.find(kMarker, at + std::strlen(kMarker))) {
    previous = last;
    last = at + std::strlen(kMarker);
  }
  // With fewer than two markers, both outputs stay as the caller passed them.
  if (previous != std::string::npos) {
    batteryTime = cell_text(tail, previous);
    batteryTimeDesign = cell_text(tail, last);
  }
  // The line is logged even when nothing was found.
  TYK_LOG(2, &g_tag, L"Average battery life since OS install: %S, at design capacity: %S", batteryTime.c_str(),
          batteryTimeDesign.c_str());
  CloseHandle(file);
  return !batteryTime.empty();
}

}  // namespace PerfMeter
