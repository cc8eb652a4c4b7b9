// A machine with the test programs installed, and helpers to run them through pipes.
#pragma once
#include <windows.h>

#include <json/value.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace kq::testing {

inline constexpr wchar_t kChild[] = L"C:\\Program Files\\KqTest\\child.exe";
inline constexpr wchar_t kChild32[] = L"C:\\Program Files (x86)\\KqTest\\child32.exe";

class ProcessMachineTest : public MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({
      "programs": [
        {"path": "C:\\Program Files\\KqTest\\child.exe", "target": "proc_child"},
        {"path": "C:\\Program Files (x86)\\KqTest\\child32.exe", "target": "proc_child32"}],
      "libraries": [
        {"folder": "C:\\Program Files\\KqTest", "names": ["tykexample"]},
        {"folder": "C:\\Windows\\SysWOW64", "names": ["tykexample"]}]
    })");
  }

  struct Child {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    HANDLE out = nullptr;  // read end of its stdout
    HANDLE in = nullptr;   // write end of its stdin, when asked for
    DWORD pid = 0;
  };

  struct Options {
    DWORD flags = 0;
    bool stdin_pipe = false;
    LPCWSTR app = nullptr;
    LPCWSTR cwd = nullptr;
    LPVOID env = nullptr;
    HANDLE token = nullptr;  // CreateProcessAsUserW
  };

  // Starts a command line with its stdout (and stdin when asked) on pipes; fails the
  // test when it cannot.
  Child start(const std::wstring& command_line, const Options& o) {
    Child c;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_write = nullptr, in_read = nullptr;
    EXPECT_TRUE(CreatePipe(&c.out, &out_write, &sa, 0));
    SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, 0);
    if (o.stdin_pipe) {
      EXPECT_TRUE(CreatePipe(&in_read, &c.in, &sa, 0));
      SetHandleInformation(c.in, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring line = command_line;
    BOOL ok = o.token ? CreateProcessAsUserW(o.token, o.app, line.data(), nullptr, nullptr, TRUE, o.flags, o.env, o.cwd,
                                             &si, &pi)
                      : CreateProcessW(o.app, line.data(), nullptr, nullptr, TRUE, o.flags, o.env, o.cwd, &si, &pi);
    DWORD error = GetLastError();
    CloseHandle(out_write);
    if (in_read) CloseHandle(in_read);
    EXPECT_TRUE(ok) << "CreateProcess failed with " << error;
    c.process = pi.hProcess;
    c.thread = pi.hThread;
    c.pid = pi.dwProcessId;
    return c;
  }
  Child start(const std::wstring& command_line) { return start(command_line, Options{}); }

  // The child program with these arguments.
  static std::wstring child(const std::wstring& args) { return L"\"" + std::wstring(kChild) + L"\" " + args; }

  // Everything until the writers are gone.
  static std::string read_all(HANDLE h) {
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr)) out.append(buf, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    return out;
  }

  // One line (without its newline).
  static std::string read_line(HANDLE h) {
    std::string line;
    char c;
    DWORD n;
    while (ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
    return line;
  }

  // Waits for the process (10 s at most) and returns its exit code.
  static DWORD finish(const Child& c) {
    EXPECT_EQ(WaitForSingleObject(c.process, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(c.process, &code));
    return code;
  }

  static void close(Child& c) {
    for (HANDLE* h : {&c.process, &c.thread, &c.out, &c.in})
      if (*h) CloseHandle(*h), *h = nullptr;
  }
};

}  // namespace kq::testing
