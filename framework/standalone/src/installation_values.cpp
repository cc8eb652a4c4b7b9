// The settings service's installation values: the installer service's ini file of the
// product while it counts the product as installed, else the product's setup.ini; and the
// hardware identifier of the maker's common library.
#include <iomanip>
#include <sstream>

#include "log/line_prefix.h"
#include "ormela/prenna.h"
#include "standalone/settings_svc.h"
#include "tyk/basics.h"
#include "utils/files.h"
#include "utils/hex.h"
#include "utils/ini_file.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("Settings");
constexpr wchar_t kCommon[] = L"Common";

// Reads key from the Common section; the buffer holds size characters including the terminator, so
// at most size - 1 come back, and resize trims to the count the API reports.
std::wstring profile_string(const std::wstring& file, const wchar_t* key, const wchar_t* fallback, DWORD size) {
  std::wstring buffer(size, L'\0');
  DWORD length = GetPrivateProfileStringW(kCommon, key, fallback, buffer.data(), size, file.c_str());
  buffer.resize(length);
  return buffer;
}

std::string hex_of(const BYTE* bytes, size_t count) { return to_narrow(tyk::hex_digits(bytes, count, true)); }

// Seconds since 1970 of a local time "dd-mm-yyyy hh:mm:ss" in the machine's time zone;
// false when the text is no such time.
bool local_time_seconds(const std::wstring& text, int64_t& seconds) {
  // std::tm counts years from 1900 and months from 0, hence the +1900 and +1 below.
  std::wistringstream in(text);
  std::tm parts{};
  in >> std::get_time(&parts, L"%d-%m-%Y %H:%M:%S");
  if (in.fail()) return false;
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(parts.tm_year + 1900);
  local.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  local.wDay = static_cast<WORD>(parts.tm_mday);
  local.wHour = static_cast<WORD>(parts.tm_hour);
  local.wMinute = static_cast<WORD>(parts.tm_min);
  local.wSecond = static_cast<WORD>(parts.tm_sec);
  SYSTEMTIME utc{};
  FILETIME file_time{};
  // A null time zone argument means the machine's current time zone.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &file_time)) return false;
  // FILETIME counts 100-nanosecond ticks from its own epoch in UTC; dividing by 10,000,000 gives
  // seconds, and subtracting 11644473600 moves the origin to the Unix epoch.
  uint64_t ticks = (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  seconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  return true;
}

}  // namespace

std::wstring SettingsSvc::setup_ini() { return tyk::files::path_combine(paths_.GetSetupFolder(), L"setup.ini"); }

std::wstring SettingsSvc::prenna_ini() { return tyk::prenna::get_product_prenna_ini_path(product_id_); }

// A missing key reads as 0, so the product counts as installed only when the installer's ini has a
// nonzero installed value in the section named by the product id.
bool SettingsSvc::installed() { return ini_GetInt(prenna_ini(), product_id_, L"installed", 0) != 0; }

void SettingsSvc::GetGUID(std::wstring& guid) {
  if (installed()) {
    std::wstring install_guid = tyk::prenna::get_install_guid(product_id_);
    // The installer's guid is used only when it is non-empty and the product still counts as
    // installed; otherwise setup.ini is read.
    if (!install_guid.empty() && installed()) {
      guid = install_guid;
      return;
    }
  }
  std::wstring text = profile_string(setup_ini(), L"GUID", L"", 50);
  // A GUID in 8-4-4-4-12 form without braces has 36 characters; text of any other length gives an
  // empty guid.
  guid = text.size() == 36 ? text : std::wstring();
}

void SettingsSvc::GetVersionType(std::wstring& type) {
  // type is left as it was when the product is not installed.
  if (!installed()) return;
  std::wstring channel = ini_GetString(prenna_ini(), product_id_, L"channel", L"");
  for (const wchar_t* word : {L"release", L"beta", L"beta-internal"}) {
    // Case is ignored in the match, but the lowercase word is stored; e.g. BETA gives beta, and
    // any other channel, empty included, gives internal.
    if (nocase::compare(channel.c_str(), word) == 0) {
      type = word;
      return;
    }
  }
  type = L"internal";
}

void SettingsSvc::GetCookie(std::wstring& cookie) {
  cookie = installed() ? tyk::prenna::get_cookie(product_id_) : profile_string(setup_ini(), L"Cookie", nullptr, 260);
}

void SettingsSvc::GetInstallTime(int64_t& time) {
  if (installed()) {
    time = ini_GetInt64(prenna_ini(), product_id_, L"install_time");
    return;
  }
  std::wstring text = profile_string(setup_ini(), L"InstallTime", L"", 20);
  // The expected form dd-mm-yyyy hh:mm:ss is exactly 19 characters; text of any other length gives
  // 0.
  if (text.size() != 19) {
    time = 0;
    return;
  }
  int64_t seconds;
  // A 19-character text that does not parse leaves time unchanged.
  if (local_time_seconds(text, seconds)) time = seconds;
}

void SettingsSvc::GetSetupAction(std::wstring& action) {
  action = profile_string(setup_ini(), L"SetupAction", nullptr, 260);
}

void SettingsSvc::SetSetupAction(const std::wstring& action) {
  if (!WritePrivateProfileStringW(kCommon, L"SetupAction", action.c_str(), setup_ini().c_str()))
    TYK_LOG(7, &g_tag, L"WritePrivateProfileStringW failed: 0x%08X", GetLastError());
}

int32_t SettingsSvc::GetHardwareId(std::string& short_id, std::string& long_id) {
  BYTE short_bytes[16] = {};
  BYTE long_bytes[32] = {};
  // The status is a Win32 error code: the loader's error when the library cannot load,
  // ERROR_PROC_NOT_FOUND when the export is missing, otherwise what the export returns.
  int32_t status = ERROR_MOD_NOT_FOUND;
  if (HMODULE library = LoadLibraryW(L"tykbasics.dll")) {
    auto get = reinterpret_cast<decltype(&::GetHardwareId)>(GetProcAddress(library, "GetHardwareId"));
    status = get ? get(short_bytes, long_bytes) : static_cast<int32_t>(ERROR_PROC_NOT_FOUND);
    // The library is freed right after the one call; only the bytes it wrote into the local arrays
    // are used afterwards.
    FreeLibrary(library);
  } else {
    status = static_cast<int32_t>(GetLastError());
  }
  if (status == 0) {
    short_id = hex_of(short_bytes, sizeof short_bytes);
    long_id = hex_of(long_bytes, sizeof long_bytes);
  } else {
    short_id.clear();
    long_id.clear();
  }
  return status;
}

}  // namespace tyk::standalone
