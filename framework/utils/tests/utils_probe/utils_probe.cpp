// Usage:
//   fw_utils_probe hold-lock <path>      locks the ini file exclusively as a writer does,
//                                        prints "locked", releases at a line on stdin
//   fw_utils_probe hold-open <path>      opens the file without sharing, prints "held",
//                                        closes it at a line on stdin
//   fw_utils_probe save-loop <path>      saves two different documents in turn forever,
//                                        printing the count after each save
//   fw_utils_probe os-version            prints the OS facts, one per line
//   fw_utils_probe reg-set <subkey> <n>  set_value of a DWORD under HKLM; "ok" or "error <code>"
//   fw_utils_probe shell-exec <file> <parameters> <verb>   prints the HRESULT of the shell object
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "utils/ini_file.h"
#include "utils/os_version.h"
#include "utils/registry.h"
#include "utils/shell_exec.h"
#include "utils/string_conv.h"

namespace {

int hold_lock(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  OVERLAPPED at{};
  if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &at)) {
    std::printf("error %u\n", GetLastError());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 0;  // killed with the lock held
  UnlockFileEx(h, 0, 0xFFFFFFFF, 0, &at);
  CloseHandle(h);
  return 0;
}

int hold_open(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %u\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin)) CloseHandle(h);
  return 0;
}

// The two documents the crash test expects to find, one of them whole.
void fill(tyk::ini::IniFile& doc, bool big) {
  int sections = big ? 400 : 1;
  for (int s = 0; s < sections; ++s) {
    auto& section = doc.get_section(L"Section" + std::to_wstring(s) + (big ? L".Child" : L""));
    for (int k = 0; k < (big ? 25 : 2); ++k)
      tyk::ini::IniFile::set_string(section, L"Key" + std::to_wstring(k), std::wstring(big ? 40 : 3, L'a' + k % 26));
  }
}

int save_loop(const std::wstring& path) {
  tyk::ini::IniFile big, small;
  fill(big, true);
  fill(small, false);
  for (unsigned long n = 0;; ++n) {
    bool ok = n % 2 ? big.save(path, tyk::ini::IniFile::encoding_utf16le) : small.save(path, tyk::ini::IniFile::encoding_utf8);
    if (!ok) {
      std::printf("error %u\n", GetLastError());
      return 1;
    }
    std::printf("%lu\n", n);
    std::fflush(stdout);
  }
}

int os_version() {
  namespace os = tyk::environment::os_version;
  try {
    std::printf("%s\n", to_narrow(os::get_display_name()).c_str());
    std::printf("vista+ %d\n7sp1+ %d\n8+ %d\n8.1+ %d\n8.1 %d\nx86 %d\nnative %d\n", os::is_windows_vista_or_greater(),
                os::is_windows7_sp1_or_greater(), os::is_windows8_or_greater(), os::is_windows8_1_or_greater(),
                os::is_windows8_1(), os::is_x86_system(), os::get_native_platform());
  } catch (const std::exception& e) {
    std::printf("exception %s\n", e.what());
    return 1;
  }
  return 0;
}

int reg_set(const std::wstring& subkey, const std::wstring& name) {
  DWORD value = 1;
  if (tyk::registry::set_value(HKEY_LOCAL_MACHINE, subkey.c_str(), name.c_str(), &value, sizeof value, REG_DWORD))
    std::printf("ok\n");
  else
    std::printf("error %u\n", GetLastError());
  return 0;
}

int shell_exec(const std::wstring& file, const std::wstring& parameters, const std::wstring& verb) {
  HRESULT hr = tyk::systools::shell_exec::factory().create()->execute(file, parameters, L"", verb);
  std::printf("0x%08X\n", static_cast<unsigned>(hr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  auto arg = [&](int i) { return i < argc ? to_wide(std::string(argv[i])) : std::wstring(); };
  if (command == "hold-lock") return hold_lock(arg(2));
  if (command == "hold-open") return hold_open(arg(2));
  if (command == "save-loop") return save_loop(arg(2));
  if (command == "os-version") return os_version();
  if (command == "reg-set") return reg_set(arg(2), arg(3));
  if (command == "shell-exec") return shell_exec(arg(2), arg(3), arg(4));
  return 2;
}
