#include "pass_checkpoint.h"

#include <windows.h>

#include "log/line_prefix.h"
#include "utils/environment.h"
#include "utils/registry.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kVariable[] = L"KilnquestTestPausePass";
constexpr wchar_t kMachineEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

std::wstring PausePoint() {
  try {
    return tyk::environment::get_variable(kVariable);
  } catch (...) {
    return {};  // not set: no pass is ever held
  }
}

const std::wstring& Point() {
  static const std::wstring point = PausePoint();
  return point;
}

}  // namespace

void PassCheckpoint(int32_t profile, const std::wstring& step) {
  if (Point().empty() || Point() != std::to_wstring(profile) + L":" + step) return;
  TYK_LOG(2, &g_tag, L"Pass paused at %s", Point().c_str());
  for (;;) Sleep(INFINITE);
}

void PassCheckpointAfter(int32_t profile, size_t index) {
  if (!Point().empty()) PassCheckpoint(profile, L"after " + std::to_wstring(index));
}

void EffectsCheckpoint(bool on, int handled) {
  if (Point().empty()) return;
  const std::wstring point = std::wstring(L"effects ") + (on ? L"on" : L"off") + L":after " + std::to_wstring(handled);
  if (Point() != point) return;
  TYK_LOG(2, &g_tag, L"Pass paused at %s", point.c_str());
  HKEY key = nullptr;
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (changed && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineEnvironment, 0, KEY_NOTIFY | KEY_QUERY_VALUE, &key) ==
                     ERROR_SUCCESS) {
    // Armed before each look, so that a change between the look and the wait is not lost.
    for (;;) {
      if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != ERROR_SUCCESS) break;
      std::wstring named;
      if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, kMachineEnvironment, kVariable, named) || named != point)
        break;
      WaitForSingleObject(changed, INFINITE);
    }
  }
  if (key) RegCloseKey(key);
  if (changed) CloseHandle(changed);
  TYK_LOG(2, &g_tag, L"Pass goes on from %s", point.c_str());
}

}  // namespace batt
