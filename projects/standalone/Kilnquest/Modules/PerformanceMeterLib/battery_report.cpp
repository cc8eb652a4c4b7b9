#include "battery_report.h"

#include <versionhelpers.h>

#include <climits>

#include "battery_devices_info.h"
#include "log/line_prefix.h"
#include "ormela/product_env.h"

namespace PerfMeter {

namespace {

const tyk::log::area_tag g_tag("performanceMeterModule");

constexpr wchar_t kReportName[] = L"battery-report.html";
constexpr DWORD kPowerCfgPatience = 30000;  // ms

// A part read as atoi reads it: leading blanks, a sign, the digits up to the first
// other character; out-of-range values stop at the limits of an int.
int64_t read_int(const std::string& part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  int64_t value = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    value = value * 10 + (part[i] - '0');
    if (value > int64_t{INT_MAX} + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return value;
}

}  // namespace

std::wstring BatteryReportPath() { return tyk::product_env::get_persistent_data_folder() + L"\\" + kReportName; }

void executePowercfgExe(const std::wstring& folder, PROCESS_INFORMATION& pi) {
  pi = {};
  WCHAR system[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring command;
  if (length > 0 && length < MAX_PATH) {
    command = L"\"";
    command += system;
    if (command.back() != L'\\') command += L'\\';
    command += L"powercfg.exe\" /batteryreport";
  } else {
    command = L"powercfg.exe /batteryreport";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup, &pi)) {
    TYK_LOG(7, &g_tag, L"Error executing PowerCfg: %d", static_cast<int>(GetLastError()));
    pi = {};
    return;
  }
  CloseHandle(pi.hThread);
  pi.hThread = nullptr;
}

int execute_tool(BatteryDevicesInfo& info) {
  try {
    if (!IsWindows8Point1OrGreater()) return -1;
    std::wstring folder = tyk::product_env::get_persistent_data_folder();
    CreateDirectoryPath(folder);
    if (GetFileAttributesW((folder + L"\\" + kReportName).c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    PROCESS_INFORMATION pi{};
    executePowercfgExe(folder, pi);
    HANDLE waits[2] = {pi.hProcess, info.stopEvent};
    DWORD result = WaitForMultipleObjects(2, waits, FALSE, kPowerCfgPatience);
    int code = -1;
    DWORD exit_code = 0;
    if (result == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &exit_code))
      code = static_cast<int>(exit_code);
    else
      TYK_LOG(7, &g_tag, L"Posible timeout waiting for PowerCfg: %d", static_cast<int>(result));
    // A powercfg still running is left to finish on its own.
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return code;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::execute_tool exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::execute_tool BUG: nonstandard exception");
  }
  return -1;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  if (separator.empty()) {
    parts.push_back(text);
    return parts;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  return parts;
}

int64_t ParseTimeText(const std::string& text) {
  std::vector<std::string> parts = SplitString(text, ":");
  switch (parts.size()) {
    case 0:
      return 0;
    case 1:
      return read_int(parts[0]);
    case 2:
      return read_int(parts[0]) * 60 + read_int(parts[1]);
    default:
      return read_int(parts[0]) * 3600 + read_int(parts[1]) * 60 + read_int(parts[2]);
  }
}

std::wstring FormatTimeText(int64_t seconds) {
  wchar_t text[64];
  swprintf_s(text, L"%I64d:%02I64d:%02I64d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return text;
}

void CreateDirectoryPath(const std::wstring& path) {
  size_t start = 0;
  if ((path.size() > 1 && path[1] == L':') || (!path.empty() && path[0] == L'.')) {
    start = path.find(L'\\');
    if (start == std::wstring::npos) start = path.size();
    ++start;
  }
  for (size_t at = path.find(L'\\', start); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    if (at > 0) CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  CreateDirectoryW(path.c_str(), nullptr);
}

}  // namespace PerfMeter
