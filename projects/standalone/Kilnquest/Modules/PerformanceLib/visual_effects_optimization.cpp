#include "visual_effects_optimization.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cwchar>
#include <stdexcept>
#include <vector>

#include "log/line_prefix.h"
#include "optimization_records.h"
#include "pass_checkpoint.h"
#include "process_info.h"
#include "standalone/settings_svc.h"
#include "user_session.h"
#include "utils/os_version.h"
#include "utils/sessions.h"

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kUserVisualEffects[] = L"zecfg://usercfg/Performance/UserVisualEffects";
constexpr wchar_t kExplorerAdvanced[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr wchar_t kThemeManager[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
constexpr int32_t kEffectsGroup = 3;
// The helper only switches a few settings; a helper that takes longer is stuck.
constexpr DWORD kHelperTimeoutMs = 60000;

enum class Place { parameter, animation, uiParameter, explorerValue, themeValue };

struct Effect {
  uint32_t bit;
  Place place;
  UINT getAction;
  UINT setAction;
  const wchar_t* value;  // the registry value of the two registry places
};

// In bit order.
constexpr Effect kEffects[] = {
    {0x1, Place::parameter, SPI_GETCLIENTAREAANIMATION, SPI_SETCLIENTAREAANIMATION, nullptr},
    {0x2, Place::animation, SPI_GETANIMATION, SPI_SETANIMATION, nullptr},
    {0x4, Place::parameter, SPI_GETMENUANIMATION, SPI_SETMENUANIMATION, nullptr},
    {0x8, Place::parameter, SPI_GETCURSORSHADOW, SPI_SETCURSORSHADOW, nullptr},
    {0x10, Place::parameter, SPI_GETDROPSHADOW, SPI_SETDROPSHADOW, nullptr},
    {0x20, Place::parameter, SPI_GETCOMBOBOXANIMATION, SPI_SETCOMBOBOXANIMATION, nullptr},
    {0x40, Place::parameter, SPI_GETCLEARTYPE, SPI_SETCLEARTYPE, nullptr},
    {0x80, Place::parameter, SPI_GETLISTBOXSMOOTHSCROLLING, SPI_SETLISTBOXSMOOTHSCROLLING, nullptr},
    {0x100, Place::parameter, SPI_GETMENUFADE, SPI_SETMENUFADE, nullptr},
    {0x200, Place::parameter, SPI_GETTOOLTIPFADE, SPI_SETTOOLTIPFADE, nullptr},
    {0x400, Place::parameter, SPI_GETSELECTIONFADE, SPI_SETSELECTIONFADE, nullptr},
    {0x800, Place::uiParameter, SPI_GETFONTSMOOTHING, SPI_SETFONTSMOOTHING, nullptr},
    {0x1000, Place::uiParameter, SPI_GETDRAGFULLWINDOWS, SPI_SETDRAGFULLWINDOWS, nullptr},
    {0x2000, Place::explorerValue, 0, 0, L"ListviewShadow"},
    {0x4000, Place::explorerValue, 0, 0, L"TaskbarAnimations"},
    {0x8000, Place::explorerValue, 0, 0, L"ListviewAlphaSelect"},
    {0x10000, Place::themeValue, 0, 0, L"ThemeActive"},
    {0x20000, Place::parameter, SPI_GETUIEFFECTS, SPI_SETUIEFFECTS, nullptr},
};

// One system parameter's state as the user has it; false when it cannot be read.
bool ReadParameter(const Effect& effect, bool& on) {
  BOOL was = FALSE;
  BOOL read;
  if (effect.place == Place::animation) {
    ANIMATIONINFO animation{sizeof(ANIMATIONINFO), 0};
    read = SystemParametersInfoW(effect.getAction, sizeof animation, &animation, 0);
    was = animation.iMinAnimate != 0;
  } else {
    read = SystemParametersInfoW(effect.getAction, 0, &was, 0);
  }
  on = was != FALSE;
  return read != FALSE;
}

// One system parameter; changed when it was in the other state before.
bool SwitchParameter(const Effect& effect, bool on) {
  TYK_LOG(0, &g_tag, L"calling SystemParametersInfo");
  constexpr UINT kUpdate = SPIF_UPDATEINIFILE | SPIF_SENDCHANGE;
  bool was = false;
  const bool read = ReadParameter(effect, was);
  BOOL written;
  if (effect.place == Place::animation) {
    ANIMATIONINFO animation{sizeof(ANIMATIONINFO), on ? 1 : 0};
    written = SystemParametersInfoW(effect.setAction, sizeof animation, &animation, kUpdate);
  } else {
    written = effect.place == Place::uiParameter
                  ? SystemParametersInfoW(effect.setAction, on ? TRUE : FALSE, nullptr, kUpdate)
                  : SystemParametersInfoW(effect.setAction, 0, reinterpret_cast<PVOID>(static_cast<uintptr_t>(on)),
                                          kUpdate);
  }
  TYK_LOG(0, &g_tag, L"SystemParametersInfo returned");
  return read && written && was != on;
}

// The user's key of a registry effect; null when it cannot be opened.
HKEY OpenEffectKey(const Effect& effect, REGSAM access) {
  HKEY key = nullptr;
  const wchar_t* path = effect.place == Place::themeValue ? kThemeManager : kExplorerAdvanced;
  return RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &key) == ERROR_SUCCESS ? key : nullptr;
}

// A registry effect's value as text (the DWORD in decimal); false when it is missing.
bool EffectValueText(HKEY key, const Effect& effect, std::wstring& text) {
  if (effect.place == Place::themeValue) {
    BYTE buffer[260] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, effect.value, nullptr, &type, buffer, &size) != ERROR_SUCCESS) return false;
    text = reinterpret_cast<const wchar_t*>(buffer);
    return true;
  }
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegQueryValueExW(key, effect.value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return false;
  text = std::to_wstring(value);
  return true;
}

// A value of the user's key, written only when it exists and differs; nothing is created.
bool SwitchRegistryValue(const Effect& effect, bool on) {
  HKEY key = OpenEffectKey(effect, KEY_ALL_ACCESS);
  if (!key) return false;
  const wchar_t* wanted = on ? L"1" : L"0";
  std::wstring present;
  bool changed = false;
  if (EffectValueText(key, effect, present) && present != wanted) {
    const DWORD number = on ? 1 : 0;
    changed = effect.place == Place::themeValue
                  ? RegSetValueExW(key, effect.value, 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted),
                                   2 * sizeof(wchar_t)) == ERROR_SUCCESS
                  : RegSetValueExW(key, effect.value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                   sizeof number) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return changed;
}

// A registry effect is on when a switch-off would write it: the value exists and is not
// "0". A missing key or value reads as off.
bool RegistryValueOn(const Effect& effect) {
  HKEY key = OpenEffectKey(effect, KEY_QUERY_VALUE);
  if (!key) return false;
  std::wstring present;
  const bool on = EffectValueText(key, effect, present) && present != L"0";
  RegCloseKey(key);
  return on;
}

bool ThemesSwitchable() {
  try {
    return tyk::environment::os_version::is_windows8_or_greater();
  } catch (...) {
    return false;
  }
}

// A user is logged on to the console session.
bool ConsoleUserPresent() {
  DWORD console = WTSGetActiveConsoleSessionId();
  return console != 0xFFFFFFFF && !tyk::systools::get_session_user_name(console).empty();
}

constexpr wchar_t kHelperSwitch[] = L"/visualEffects";
// The exit code of a helper ended from outside: no mask of effects.
constexpr UINT kEndedHelperCode = 0xC000013A;
constexpr wchar_t kOff[] = L"/d";
constexpr wchar_t kOn[] = L"/e";
constexpr wchar_t kRead[] = L"/q";

// One run of the helper in the user's session, waited for with a bound.
struct HelperRun {
  enum Result { notStarted, waitFailed, noExitCode, done } result = notStarted;
  DWORD waitResult = 0;
  DWORD error = 0;
  DWORD exitCode = 0;

  // `flag`: "/d" off, "/e" on, "/q" only read.
  HelperRun(const wchar_t* flag, uint32_t mask) {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring arguments = std::wstring(kHelperSwitch) + L" " + flag + L" " + std::to_wstring(mask);
    HANDLE process = LaunchInActiveUserSession(program, arguments);
    if (!process) {
      error = GetLastError();
      return;
    }
    waitResult = WaitForSingleObject(process, kHelperTimeoutMs);
    error = GetLastError();
    if (waitResult == WAIT_TIMEOUT)
      TYK_LOG(7, &g_tag, L"VisualEffectsOptimization helper did not end within %u ms", kHelperTimeoutMs);
    if (waitResult != WAIT_OBJECT_0) {
      result = waitFailed;
    } else if (!GetExitCodeProcess(process, &exitCode)) {
      error = GetLastError();
      result = noExitCode;
    } else {
      result = done;
    }
    CloseHandle(process);
  }
};

// The helper reports a subset of the effects it was given; anything else (a crash code)
// means it did not do its work.
bool HelperSucceeded(const HelperRun& run, uint32_t requested) {
  if ((run.exitCode & ~requested) == 0) return true;
  TYK_LOG(7, &g_tag, L"VisualEffectsOptimization helper failed, exit code: 0x%08X", run.exitCode);
  return false;
}

constexpr wchar_t kRecordName[] = L"Off";

// The effects a start after a crash, or the uninstall command, must switch on again.
bool RecordEffectsOff(uint32_t mask) {
  if (mask == 0) {
    batt::records::Remove(batt::records::kVisualEffects, kRecordName);
    return true;
  }
  if (batt::records::Write(batt::records::kVisualEffects, kRecordName, std::to_wstring(mask))) return true;
  TYK_LOG(7, &g_tag, L"Cannot record the visual effects to restore, error: %u", static_cast<unsigned>(GetLastError()));
  return false;
}

// Ends every helper of this program still running from an earlier run (held, or slow, when
// that run was killed), and waits for its end: what it would still switch must not undo
// the restore that follows.
void EndEarlierHelpers() {
  wchar_t program[MAX_PATH] = {};
  if (!GetModuleFileNameW(nullptr, program, MAX_PATH)) return;
  std::vector<DWORD> ids;
  if (!AllProcessIds(ids)) return;
  const DWORD self = GetCurrentProcessId();
  for (DWORD id : ids) {
    if (id == self) continue;
    // The command line is read only of this program's processes.
    if (lstrcmpiW(ProcessInfo(id, ProcessInfo::kNames).imagePath.c_str(), program) != 0) continue;
    ProcessInfo info(id, ProcessInfo::kNames | ProcessInfo::kCommandLine);
    if (info.arguments.compare(0, wcslen(kHelperSwitch), kHelperSwitch) != 0) continue;
    HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!helper) {
      TYK_LOG(7, &g_tag, L"Cannot open the visual effects helper %u of an earlier run, error: %u",
              static_cast<unsigned>(id), static_cast<unsigned>(GetLastError()));
      continue;
    }
    TYK_LOG(2, &g_tag, L"Ending the visual effects helper %u of an earlier run", static_cast<unsigned>(id));
    if (!TerminateProcess(helper, kEndedHelperCode) ||
        WaitForSingleObject(helper, kHelperTimeoutMs) != WAIT_OBJECT_0)
      TYK_LOG(7, &g_tag, L"The visual effects helper %u of an earlier run did not end, error: %u",
              static_cast<unsigned>(id), static_cast<unsigned>(GetLastError()));
    CloseHandle(helper);
  }
}

uint32_t RecordedEffectsOff() {
  std::wstring text;
  return batt::records::Read(batt::records::kVisualEffects, kRecordName, text)
             ? static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 10))
             : 0;
}

}  // namespace

VisualEffectsOptimization::VisualEffectsOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, nullptr), group(descriptor.group) {
  if (!descriptor.target.empty()) {
    unsigned long value = std::stoul(descriptor.target, nullptr, 10);
    // An unsigned long of Windows holds 32 bits.
    if (value > 0xFFFFFFFFul) throw std::out_of_range("stoul argument out of range");
    mask = static_cast<uint32_t>(value);
  }
  // Before any restore: a helper of a killed run would go on switching effects off.
  EndEarlierHelpers();
  settings->GetDword(kUserVisualEffects, &userVisualEffects);
  // Effects switched off by a helper run whose end a crash kept from being stored.
  userVisualEffects |= RecordedEffectsOff();
}

bool VisualEffectsOptimization::Apply(int32_t profile) {
  TYK_LOG(0, &g_tag, L"VisualEffectsOptimization applying changes");
  if (!ConsoleUserPresent()) {
    TYK_LOG(2, &g_tag, L"VisualEffectsOptimization, non active user, apply action delayed");
    currentProfile = profile;
    pending = true;
    return true;
  }
  if (profile == 0) {
    TYK_LOG(2, &g_tag, L"VisualEffectsOptimization reverting changes");
    bool reverted = Revert();
    if (reverted) currentProfile = 0;
    return reverted;
  }
  if (group != kEffectsGroup) return false;
  // Before anything changes, the record holds which of the mask's effects the user has on:
  // a start after a crash switches exactly those on again, whether the helper below had
  // run, run in part or not started. Effects the user keeps off stay off.
  HelperRun query(kRead, mask);
  if (query.result != HelperRun::done || !HelperSucceeded(query, mask)) {
    TYK_LOG(7, &g_tag, L"VisualEffectsOptimization cannot read the user's effects, error: %d",
            static_cast<int>(query.error));
    return false;
  }
  if (!RecordEffectsOff(userVisualEffects | query.exitCode)) return false;
  HelperRun run(kOff, mask);
  if (run.result == HelperRun::notStarted) {
    TYK_LOG(7, &g_tag, L"VisualEffectsOptimization failed executing helper, error: %d", static_cast<int>(run.error));
    RecordEffectsOff(userVisualEffects);
    return false;
  }
  if (run.result == HelperRun::waitFailed) {
    TYK_LOG(7, &g_tag, L"VisualEffectsOptimization failed executing helper, wait result: %d, error: %d",
            static_cast<int>(run.waitResult), static_cast<int>(run.error));
    return false;
  }
  if (run.result == HelperRun::noExitCode || !HelperSucceeded(run, mask)) return false;
  const uint32_t before = userVisualEffects;
  userVisualEffects |= run.exitCode;
  // Stored on leaving profile 0, and whenever more effects are off, so a restart knows them.
  if (currentProfile == 0 || userVisualEffects != before) SaveUserVisualEffects();
  RecordEffectsOff(userVisualEffects);
  currentProfile = profile;
  return true;
}

bool VisualEffectsOptimization::Revert() {
  HelperRun run(kOn, userVisualEffects);
  if (run.result == HelperRun::notStarted) {
    TYK_LOG(7, &g_tag, L"VisualEffectsOptimization failed executing helper error: %d", static_cast<int>(run.error));
    return false;
  }
  if (run.result == HelperRun::waitFailed) return false;
  if (run.result == HelperRun::noExitCode) {
    TYK_LOG(7, &g_tag, L"VisualEffectsOptimization failed executing helper, wait result: %d, error: %d", 0,
            static_cast<int>(run.error));
    return false;
  }
  if (!HelperSucceeded(run, userVisualEffects)) return false;
  // Restored: a later saving profile must not take this mask for its own.
  if (userVisualEffects != 0) {
    userVisualEffects = 0;
    SaveUserVisualEffects();
  }
  RecordEffectsOff(0);
  return true;
}

void VisualEffectsOptimization::RestoreRecordedEffects() {
  EndEarlierHelpers();
  const uint32_t off = RecordedEffectsOff();
  if (off == 0) return;
  TYK_LOG(2, &g_tag, L"Switching on the visual effects 0x%X switched off by an earlier run", off);
  HelperRun run(kOn, off);
  if (run.result == HelperRun::done && HelperSucceeded(run, off)) RecordEffectsOff(0);
}

void VisualEffectsOptimization::SessionChanged(int32_t) {
  TYK_LOG(0, &g_tag, L"VisualEffectsOptimization detected session changed, aplying changes");
  if (pending) {
    TYK_LOG(2, &g_tag, L"VisualEffectsOptimization detected session changed, aplying pending changes");
    Apply(currentProfile);
    pending = false;
    return;
  }
  if (currentProfile == 0) {
    TYK_LOG(2, &g_tag, L"VisualEffectsOptimization detected session changed, reverting to default");
    Revert();
  }
}

void VisualEffectsOptimization::SaveUserVisualEffects() {
  int32_t result = settings->SetDword(kUserVisualEffects, userVisualEffects);
  if (result != 0) TYK_LOG(7, &g_tag, L"Cannot store the visual effects to restore, error: %d", result);
}

uint32_t VisualEffectsOptimization::SetSystemParameters(uint32_t mask, bool on) {
  uint32_t changed = 0;
  try {
    TYK_LOG(0, &g_tag, L"VisualEffectsOptimization setting system parameters from user process");
    int handled = 0;
    batt::EffectsCheckpoint(on, handled);
    for (const Effect& effect : kEffects) {
      if (!(mask & effect.bit)) continue;
      bool switched = false;
      switch (effect.place) {
        case Place::explorerValue: switched = SwitchRegistryValue(effect, on); break;
        case Place::themeValue: switched = ThemesSwitchable() && SwitchRegistryValue(effect, on); break;
        default: switched = SwitchParameter(effect, on); break;
      }
      if (switched) changed |= effect.bit;
      batt::EffectsCheckpoint(on, ++handled);
    }
  } catch (...) {
    // A failing effect only leaves its bit out.
  }
  return changed;
}

uint32_t VisualEffectsOptimization::GetSystemParameters(uint32_t mask) {
  uint32_t on = 0;
  try {
    for (const Effect& effect : kEffects) {
      if (!(mask & effect.bit)) continue;
      bool isOn = false;
      switch (effect.place) {
        case Place::explorerValue: isOn = RegistryValueOn(effect); break;
        case Place::themeValue: isOn = ThemesSwitchable() && RegistryValueOn(effect); break;
        default: isOn = ReadParameter(effect, isOn) && isOn; break;
      }
      if (isOn) on |= effect.bit;
    }
  } catch (...) {
    // An effect that cannot be read counts as off: nothing switches it.
  }
  return on;
}

uint32_t VisualEffectsOptimization::RunHelperCommand(const std::wstring& flag, uint32_t mask) {
  if (flag == kRead) return GetSystemParameters(mask);
  return SetSystemParameters(mask, flag != kOff);
}
