// A child program for the process tests; what it does is its first argument:
//   argv ...          prints {"argv": [...], "cmdline", "image", "cwd", "session", "user", "wow64", "var"}
//   exit <hex>        ExitProcess with that code
//   return <dec>      returns that from main
//   spawn <mode ...>  starts "<itself> <mode ...>" (inheriting stdin), prints its pid, exits
//   wait-stdin        reads stdin until it ends, then exits with 0
//   exit-after-stdin <hex>  reads stdin until it ends, then ExitProcess with that code
//   wconsole <text>   WriteConsoleW of the text to STD_OUTPUT_HANDLE
//   wtstoken          prints the last error of WTSQueryUserToken(1) (0 when it worked)
//   echo              copies stdin to stdout
//   print <n>         writes n bytes to STD_OUTPUT_HANDLE
//   load <dll>        loads the library, calls its tykexample_create, prints what it found
//   ctrl              prints each console control event ("ctrl N") and handles CTRL_C
//   ctrl-pass         the same, handling none
//   job-keep <n>      makes a kill-on-close job, starts n "wait-stdin" children in it
//                     (sharing its stdin), prints their pids and "ready", then waits as
//                     "wait-stdin" does
//   memory <text>     keeps the text in its memory, prints its address (hexadecimal),
//                     then waits as "wait-stdin" does
//   unhandled <how>   sets an unhandled-exception filter that prints "filter <code>
//                     <parameter count> <first parameter>" and passes the exception on,
//                     then on a std::thread: "overflow" recurses without end, "throw"
//                     throws a std::runtime_error nobody catches
//   self-dump <file>  writes a minidump of itself into the file (a Windows path), prints
//                     "ready", and for each line on stdin writes it again and prints
//                     "dumped <written>" (1 or 0); ends at the end of stdin
#include <windows.h>
#include <dbghelp.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef KQ_CHILD_WOW64
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;
#endif

namespace {

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

void put(const std::string& s) {
  DWORD done;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

int info(int argc, char** argv) {
  std::string out = "{\"argv\": [";
  for (int i = 0; i < argc; ++i) out += (i ? ", " : "") + json(argv[i]);
  wchar_t buf[32768];
  out += "], \"cmdline\": " + json(utf8(GetCommandLineW()));
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  out += ", \"image\": " + json(utf8(std::wstring(buf, n)));
  n = GetCurrentDirectoryW(32768, buf);
  out += ", \"cwd\": " + json(utf8(std::wstring(buf, n)));
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  out += ", \"session\": " + std::to_string(session);
  HANDLE token;
  std::string user;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    BYTE tu[256];
    DWORD len;
    if (GetTokenInformation(token, TokenUser, tu, sizeof tu, &len)) {
      wchar_t* sid;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(tu)->User.Sid, &sid)) {
        user = utf8(sid);
        LocalFree(sid);
      }
    }
    CloseHandle(token);
  }
  out += ", \"user\": " + json(user);
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  out += std::string(", \"wow64\": ") + (wow ? "true" : "false");
  n = GetEnvironmentVariableW(L"KQ_TEST_VAR", buf, 32768);
  out += ", \"var\": " + (n ? json(utf8(std::wstring(buf, n))) : std::string("null"));
  put(out + "}\n");
  return 0;
}

BOOL WINAPI on_ctrl(DWORD event) {
  put("ctrl " + std::to_string(event) + "\n");
  return event == CTRL_C_EVENT;
}

BOOL WINAPI on_ctrl_pass(DWORD event) {
  put("ctrl " + std::to_string(event) + "\n");
  return FALSE;
}

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

int pump(HANDLE to) {
  char buf[65536];
  DWORD n;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n) {
    if (to) WriteFile(to, buf, n, &n, nullptr);
  }
  return 0;
}

LONG WINAPI print_unhandled(PEXCEPTION_POINTERS p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "filter %08lX %lu %llx\n", static_cast<unsigned long>(p->ExceptionRecord->ExceptionCode),
                static_cast<unsigned long>(p->ExceptionRecord->NumberParameters),
                static_cast<unsigned long long>(p->ExceptionRecord->ExceptionInformation[0]));
  put(buf);
  return EXCEPTION_CONTINUE_SEARCH;
}

volatile bool g_never = false;

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return 0;
  return recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void throw_nobody_catches() {
  if (!g_never) throw std::runtime_error("nobody catches this");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "argv") return info(argc, argv);
  if (mode == "exit" && argc > 2) ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)));
  if (mode == "return" && argc > 2) return std::atoi(argv[2]);
  if (mode == "wait-stdin") return pump(nullptr);
  if (mode == "exit-after-stdin" && argc > 2) {
    pump(nullptr);
    ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)));
  }
  if (mode == "wconsole" && argc > 2) {
    std::wstring text = wide(argv[2]);
    DWORD n = 0;
    if (!WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.c_str(), static_cast<DWORD>(text.size()), &n, nullptr))
      return 1;
    return n == text.size() ? 0 : 2;
  }
  if (mode == "wtstoken") {
    HANDLE token = nullptr;
    DWORD error = WTSQueryUserToken(1, &token) ? 0 : GetLastError();
    put(std::to_string(error) + "\n");
    return 0;
  }
  if (mode == "echo") return pump(GetStdHandle(STD_OUTPUT_HANDLE));
  if (mode == "print" && argc > 2) {
    std::string chunk(4096, 'x');
    for (long left = std::atol(argv[2]); left > 0; left -= 4096) put(chunk.substr(0, std::min<long>(left, 4096)));
    return 0;
  }
  if (mode == "spawn") {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    for (int i = 2; i < argc; ++i) cmd += L" " + wide(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    put(std::to_string(pi.dwProcessId) + "\n");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == "job-keep" && argc > 2) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 2;
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      std::wstring cmd = L"\"" + std::wstring(self) + L"\" wait-stdin";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi) ||
          !AssignProcessToJobObject(job, pi.hProcess) || ResumeThread(pi.hThread) == static_cast<DWORD>(-1))
        return 3;
      put(std::to_string(pi.dwProcessId) + "\n");
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    put("ready\n");
    return pump(nullptr);
  }
  if (mode == "load" && argc > 2) {
    std::wstring name(argv[2], argv[2] + std::strlen(argv[2]));
    HMODULE m = LoadLibraryW(name.c_str());
    if (!m) {
      put("error " + std::to_string(GetLastError()) + "\n");
      return 1;
    }
    auto create = reinterpret_cast<void* (*)()>(GetProcAddress(m, "tykexample_create"));
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
    unsigned magic = create ? *static_cast<unsigned*>(create()) : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x ", magic);
    put(buf + utf8(std::wstring(path, n)) + "\n");
    return 0;
  }
  if (mode == "ctrl" || mode == "ctrl-pass") {
    SetConsoleCtrlHandler(mode == "ctrl" ? on_ctrl : on_ctrl_pass, TRUE);
    put("ready\n");
    return pump(nullptr);
  }
  if (mode == "memory" && argc > 2) {
    static char kept[256];
    std::snprintf(kept, sizeof kept, "%s", argv[2]);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(kept)));
    put(buf);
    return pump(nullptr);
  }
  if (mode == "self-dump" && argc > 2) {
    const std::string path = argv[2];
    const std::wstring file(path.begin(), path.end());
    auto dump = [&] {
      HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      const BOOL written =
          MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h, MiniDumpNormal, nullptr, nullptr, nullptr);
      CloseHandle(h);
      return written != FALSE;
    };
    put(dump() ? "ready\n" : "no dump\n");
    char c;
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1)
      if (c == '\n') put(std::string("dumped ") + (dump() ? "1" : "0") + "\n");
    return 0;
  }
  if (mode == "unhandled" && argc > 2) {
    SetUnhandledExceptionFilter(print_unhandled);
    if (std::strcmp(argv[2], "overflow") == 0) std::thread([] { recurse(0); }).join();
    if (std::strcmp(argv[2], "throw") == 0) std::thread([] { throw_nobody_catches(); }).join();
    return 2;
  }
  std::fprintf(stderr, "proc_child: unknown mode %s\n", mode.c_str());
  return 64;
}
