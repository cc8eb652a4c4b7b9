// powercfg.exe: the battery report of the machine ("/batteryreport [/output <file>]
// [/duration <days>]"). Other commands are not available and answer as invalid ones.
// Exit code 0 on success, 1 on any failure.
#include <shellapi.h>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "battery_report.h"
#include "kq/machine/batteries.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

#ifdef KQ_POWERCFG_WOW64
// The SysWOW64 copy is the 32-bit program.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;
#endif

namespace {

namespace batteries = kq::machine::batteries;

constexpr DWORD kErrorEmpty = 4306;  // ERROR_EMPTY: no battery to report on

// Appends CRLF and writes the UTF-16 text with WriteConsoleW to the standard output handle.
void say(const std::wstring& line) {
  std::wstring text = line + L"\r\n";
  DWORD written = 0;
  WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int invalid() {
  say(L"Invalid Parameters -- try \"/?\" for help");
  return 1;
}

// Only four codes have a message; any other leaves the text after the colon empty. The code is
// printed in unpadded lowercase hex, so 5 appears as 0x5. Returns 1 in every case.
int unexpected(DWORD code) {
  const wchar_t* text = code == ERROR_PATH_NOT_FOUND  ? L"The system cannot find the path specified."
                        : code == ERROR_ACCESS_DENIED ? L"Access is denied."
                        : code == ERROR_SHARING_VIOLATION
                            ? L"The process cannot access the file because it is being used by another process."
                        : code == kErrorEmpty ? L"The library, drive, or media pool is empty."
                                              : L"";
  wchar_t hex[16];
  std::swprintf(hex, 16, L"0x%x", static_cast<unsigned>(code));
  say(std::wstring(L"Unable to perform operation. An unexpected error (") + hex + L") has occurred: " + text);
  return 1;
}

// "/name" or "-name", without case.
bool is_option(const std::wstring& arg, const wchar_t* name) {
  // A lone "/" or "-" is not an option; the rest of the argument is compared with the name
  // regardless of case, so "-OUTPUT" matches "output".
  if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return false;
  return kq::text::iequals(std::wstring_view(arg).substr(1), name);
}

std::string text_of(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// args[0] is the batteryreport option, so parsing starts at 1. Options may come in any order and a
// repeated one overrides; an option lacking its value falls to the last branch and is invalid.
int battery_report(const std::vector<std::wstring>& args) {
  std::wstring output = L"battery-report.html";
  int days = 3;
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_option(args[i], L"output") && i + 1 < args.size()) {
      output = args[++i];
    } else if (is_option(args[i], L"duration") && i + 1 < args.size()) {
      const std::wstring& n = args[++i];
      // One to four digits keep stoi within range, so the largest duration is 9999; "0" passes
      // here and is rejected below.
      if (n.empty() || n.size() > 4 || n.find_first_not_of(L"0123456789") != std::wstring::npos) return invalid();
      days = std::stoi(n);
      if (days < 1) return invalid();
    } else {
      return invalid();
    }
  }

  powercfg::ReportInput in;
  batteries::Snapshot snap = batteries::snapshot();
  for (const auto& s : snap.slots)
    if (s.battery.present) in.batteries.push_back(s.battery);
  // With no present battery the command fails before any file is created.
  if (in.batteries.empty()) return unexpected(kErrorEmpty);
  in.ac_online = snap.ac_online;
  in.duration_days = days;
  {
    auto& c = kq::machine::db();
    // The braces end the Transaction as soon as the history has been read.
    kq::machine::Transaction t(c, false);
    in.history = batteries::history(c);
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The two halves join into 100-ns ticks since 1601, the unit ReportInput uses.
  in.now = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  wchar_t name[64];
  DWORD size = 64;
  // On success size holds the length without the terminator; on failure the name stays empty.
  if (GetComputerNameW(name, &size)) in.computer_name = kq::text::to_utf8(std::wstring(name, size));
  Json::Value smbios = kq::machine::meta_json("image.hardware")["smbios"];
  // Missing SMBIOS fields give empty strings, so the value may be just a space.
  in.system_product = text_of(smbios["system"]["manufacturer"]) + " " + text_of(smbios["system"]["product"]);
  in.bios = text_of(smbios["bios"]["version"]) + " " + text_of(smbios["bios"]["date"]);
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  RtlGetVersion(&v);
  Json::Value os = kq::machine::meta_json("image.os");
  // The build number and the "ubr" value joined by a dot; a missing "ubr" gives 0.
  in.os_build = std::to_string(v.dwBuildNumber) + "." + std::to_string(os.get("ubr", 0).asUInt());

  std::string html = powercfg::render_battery_report(in);
  // CREATE_ALWAYS replaces an existing report; others may read it while it is written.
  HANDLE f = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return unexpected(GetLastError());
  DWORD written = 0;
  BOOL ok = WriteFile(f, html.data(), static_cast<DWORD>(html.size()), &written, nullptr);
  // Captured before CloseHandle, which may change the last error.
  DWORD error = GetLastError();
  CloseHandle(f);
  // A write that succeeded but wrote fewer bytes is reported as ERROR_WRITE_FAULT.
  if (!ok || written != html.size()) return unexpected(ok ? ERROR_WRITE_FAULT : error);

  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(output.c_str(), MAX_PATH * 4, full, nullptr);
  // GetFullPathNameW returns 0 on failure or the needed size when the buffer is too small; either
  // way the path as given is printed.
  say(L"Battery life report saved to file path " + (n && n < MAX_PATH * 4 ? std::wstring(full, n) : output) + L".");
  return 0;
}

}  // namespace

int main() {
  try {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
    // The battery report came with Windows 8.
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    RtlGetVersion(&v);
    // Windows 8 is version 6.2.
    bool has_report = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
    // Only the first argument selects the command; on older versions even batteryreport answers as
    // invalid.
    if (!args.empty() && has_report && is_option(args[0], L"batteryreport")) return battery_report(args);
    return invalid();
  } catch (const std::exception& e) {
    // Any exception is printed to standard error and reported as ERROR_GEN_FAILURE, whose message
    // text is empty.
    std::fprintf(stderr, "powercfg exception: %s\n", e.what());
    return unexpected(ERROR_GEN_FAILURE);
  }
}
