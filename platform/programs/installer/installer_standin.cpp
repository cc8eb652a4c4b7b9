// The maker's installer and installer service as far as the product drives them: any
// command line is accepted and recorded, and the program does what the control file
// beside it says. Both files live in the program's own folder:
//
//   standin.log   one line per event, UTF-8:  "start <pid> <command line>",
//                 "end <pid> <exit code>", "grandchild <pid> end"
//   standin.ini   "key=value" lines, all optional:
//                   exit_code=<n>       the code to exit with (default 0)
//                   wait_ms=<n>         time to stay before exiting
//                   grandchild_ms=<n>   start a process that outlives this one by <n> ms
//                   output_bytes=<n>    bytes written to the standard output
//
// "/completeoperation:<id>" completes the pending operation: the program removes
// complete-operation-mgr.xml from its folder when it exits with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::wstring g_folder;

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void record(const std::string& line) {
  std::wstring path = g_folder + L"\\standin.log";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "installer stand-in: cannot open its log (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return;
  }
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

std::map<std::string, long> control() {
  std::map<std::string, long> values;
  std::wstring path = g_folder + L"\\standin.ini";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return values;
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  CloseHandle(h);
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    std::string line = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? content.size() : end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = std::strtol(line.c_str() + eq + 1, nullptr, 0);
  }
  return values;
}

void start_grandchild(const std::wstring& self, long ms) {
  std::wstring line = L"\"" + self + L"\" /kq-grandchild:" + std::to_wstring(ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    record("grandchild-failed " + std::to_string(GetLastError()));
    return;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring image(self, length);
  g_folder = image.substr(0, image.find_last_of(L'\\'));
  std::wstring command_line = GetCommandLineW();
  std::string pid = std::to_string(GetCurrentProcessId());

  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &argc);
  bool complete_operation = false;
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.rfind(L"/kq-grandchild:", 0) == 0) {
      Sleep(static_cast<DWORD>(_wtoi(argument.c_str() + 15)));
      record("grandchild " + pid + " end");
      ExitProcess(0);
    }
    if (_wcsnicmp(argument.c_str(), L"/completeoperation:", 19) == 0) complete_operation = true;
  }
  LocalFree(argv);

  record("start " + pid + " " + utf8(command_line));
  std::map<std::string, long> settings = control();
  auto setting = [&](const char* key) { return settings.count(key) ? settings[key] : 0; };
  if (long ms = setting("grandchild_ms")) start_grandchild(image, ms);
  if (long bytes = setting("output_bytes")) {
    std::string chunk(4096, 'x');
    chunk.back() = '\n';
    for (long done = 0; done < bytes; done += static_cast<long>(chunk.size()))
      std::fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), static_cast<size_t>(bytes - done)), stdout);
    std::fflush(stdout);
  }
  if (long ms = setting("wait_ms")) Sleep(static_cast<DWORD>(ms));
  auto code = static_cast<DWORD>(setting("exit_code"));
  if (complete_operation && code == 0) DeleteFileW((g_folder + L"\\complete-operation-mgr.xml").c_str());
  record("end " + pid + " " + std::to_string(code));
  ExitProcess(code);
}
