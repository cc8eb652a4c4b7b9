// SystemParametersInfoW for the user's visual effects. The settings live where Windows
// keeps them in the user's profile: the on/off effects of actions 0x1000-0x104F are bits
// of HKCU\Control Panel\Desktop "UserPreferencesMask" (REG_BINARY, bit (action - 0x1000)
// / 2), "DragFullWindows" and "FontSmoothing" are REG_SZ numbers beside it, "MinAnimate"
// is a REG_SZ under its WindowMetrics subkey. A change without SPIF_UPDATEINIFILE is the
// session's until the profile is written (kq/machine/desktop.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "kq/machine/desktop.h"
#include "kq/machine/machine.h"
#include "windows_internal.h"

namespace machine = kq::machine;

namespace kq::win32 {

namespace {

// Both profile keys are opened under HKEY_CURRENT_USER, so each user reads and writes their own
// copy.
constexpr wchar_t kDesktopKey[] = L"Control Panel\\Desktop";
constexpr wchar_t kMetricsKey[] = L"Control Panel\\Desktop\\WindowMetrics";

// A setting's profile registry key and value, plus the name of the session's unsaved copy in the
// machine database.
struct Place {
  const wchar_t* key;
  const wchar_t* value;
  const char* live;  // name of the session's live copy
};
// write_profile spots the mask by this object's address, so only kMask itself, not a copy of it,
// is written as REG_BINARY.
constexpr Place kMask{kDesktopKey, L"UserPreferencesMask", "UserPreferencesMask"};
constexpr Place kDragFullWindows{kDesktopKey, L"DragFullWindows", "DragFullWindows"};
constexpr Place kFontSmoothing{kDesktopKey, L"FontSmoothing", "FontSmoothing"};
constexpr Place kMinAnimate{kMetricsKey, L"MinAnimate", "MinAnimate"};

// The profile's value: the mask's bytes as a number, or a REG_SZ number; 0 when missing.
bool read_profile(const Place& p, uint64_t* out) {
  *out = 0;
  HKEY key;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, p.key, 0, KEY_QUERY_VALUE, &key);
  // A missing key or value reads as 0, which every caller treats as off.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc)) != FALSE;
  BYTE data[256] = {};
  // One WCHAR is held back so that a REG_SZ stored without its terminator still ends in zeroed
  // bytes before wcstoull reads it.
  DWORD type = 0, size = sizeof data - sizeof(WCHAR);
  rc = RegQueryValueExW(key, p.value, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc)) != FALSE;
  // Any other type, or a REG_DWORD under 4 bytes, leaves the value at 0.
  if (type == REG_BINARY) {
    // Up to 8 bytes are copied, byte 0 becoming bits 0-7 on this little-endian platform; a shorter
    // value leaves the high bytes 0.
    std::memcpy(out, data, std::min<DWORD>(size, sizeof *out));
  } else if (type == REG_SZ) {
    *out = std::wcstoull(reinterpret_cast<const WCHAR*>(data), nullptr, 10);
  } else if (type == REG_DWORD && size >= 4) {
    uint32_t d;
    std::memcpy(&d, data, 4);
    *out = d;
  }
  return true;
}

bool write_profile(const Place& p, uint64_t value) {
  HKEY key;
  // RegCreateKeyExW makes the key if it is missing, so a write also works for a profile that never
  // had the setting.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, p.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc)) != FALSE;
  // The mask is stored as all 8 bytes of the number; other settings as decimal text with the
  // terminator counted, e.g. 2 as L"2" plus zero, 4 bytes.
  if (&p == &kMask) {
    rc = RegSetValueExW(key, p.value, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&value), sizeof value);
  } else {
    std::wstring text = std::to_wstring(value);
    rc = RegSetValueExW(key, p.value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(rc)) != FALSE;
}

bool read(const Place& p, uint64_t* out) {
  const Identity& me = identity();
  // A session value set without SPIF_UPDATEINIFILE wins over the profile until it is cleared.
  if (auto live = machine::desktop_parameter(machine::db(), me.session, me.user_sid, p.live)) {
    *out = static_cast<uint64_t>(*live);
    return true;
  }
  return read_profile(p, out);
}

bool write(const Place& p, uint64_t value, UINT flags) {
  const Identity& me = identity();
  auto& c = machine::db();
  // After saving, the session copy is dropped so later reads see the profile value just written,
  // not an older live one.
  if (flags & SPIF_UPDATEINIFILE) {
    if (!write_profile(p, value)) return false;
    machine::clear_desktop_parameter(c, me.session, me.user_sid, p.live);
    return true;
  }
  machine::Transaction t(c);
  machine::set_desktop_parameter(c, me.session, me.user_sid, p.live, static_cast<int64_t>(value));
  t.commit();
  return true;
}

bool get_bool(PVOID out, bool value) {
  if (!out) return fail(ERROR_INVALID_PARAMETER) != FALSE;
  *static_cast<BOOL*>(out) = value ? TRUE : FALSE;
  return true;
}

bool system_parameters(UINT action, UINT ui, PVOID pv, UINT flags) {
  uint64_t v = 0;
  // GET and SET actions pair up around one mask bit: 0x1012 (even, GET) and 0x1013 (odd, SET) both
  // use bit 0x12 / 2 = 9; 0x104F uses bit 39.
  if (action >= 0x1000 && action < 0x1050) {
    uint64_t bit = 1ull << ((action - 0x1000) / 2);
    // A SET reads the mask first so the other effects' bits are written back unchanged.
    if (!read(kMask, &v)) return false;
    if (action % 2 == 0) return get_bool(pv, (v & bit) != 0);
    // A SET in this range takes the new state from pv itself, not from what it points to; any
    // non-null pv turns the effect on.
    bool on = reinterpret_cast<uintptr_t>(pv) != 0;
    return write(kMask, on ? v | bit : v & ~bit, flags);
  }
  switch (action) {
    case SPI_GETDRAGFULLWINDOWS: return read(kDragFullWindows, &v) && get_bool(pv, v != 0);
    case SPI_SETDRAGFULLWINDOWS: return write(kDragFullWindows, ui ? 1 : 0, flags);
    case SPI_GETFONTSMOOTHING: return read(kFontSmoothing, &v) && get_bool(pv, v != 0);
    // Smoothing is stored as 2 when on; any nonzero stored value reads back as on.
    case SPI_SETFONTSMOOTHING: return write(kFontSmoothing, ui ? 2 : 0, flags);
    case SPI_GETANIMATION:
    case SPI_SETANIMATION: {
      auto* ai = static_cast<ANIMATIONINFO*>(pv);
      // uiParam and cbSize must both equal sizeof(ANIMATIONINFO), for GET and SET alike.
      if (!ai || ui != sizeof(ANIMATIONINFO) || ai->cbSize != sizeof(ANIMATIONINFO))
        return fail(ERROR_INVALID_PARAMETER) != FALSE;
      if (action == SPI_SETANIMATION) return write(kMinAnimate, ai->iMinAnimate ? 1 : 0, flags);
      if (!read(kMinAnimate, &v)) return false;
      ai->iMinAnimate = v != 0;
      return true;
    }
    default: return fail(ERROR_INVALID_PARAMETER) != FALSE;
  }
}

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI SystemParametersInfoW(UINT action, UINT ui, PVOID pv, UINT flags) {
  try {
    if (!system_parameters(action, ui, pv, flags)) return FALSE;
    bool set = action % 2 == 1;  // every SET action here is odd, every GET even
    // Only a successful SET with SPIF_SENDCHANGE posts WM_SETTINGCHANGE, carrying the action as
    // wParam.
    if (set && (flags & SPIF_SENDCHANGE)) post_to_session_windows(identity().session, WM_SETTINGCHANGE, action, 0);
    // Success clears any stale last error.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SystemParametersInfoW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

}  // extern "C"
