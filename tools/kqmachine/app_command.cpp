// "kqmachine app": desktop programs of the sessions and their windows.
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/desktop.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace text = kq::text;

// Prints the verb's forms to stderr and returns 2, the exit code this file uses for arguments it
// cannot use.
int usage() {
  std::fputs(
      "usage: kqmachine app start <program> [--session N] [arguments...]\n"
      "         starts the program as the session's user (default: the console session) and\n"
      "         waits until it has started (waits for window messages); prints its process id\n"
      "       kqmachine app list                  top-level windows: handle, pid, session, visible, class, title\n"
      "       kqmachine app close <handle>        posts WM_CLOSE to the window\n",
      stderr);
  return 2;
}

// Prints the failing step with its numeric error code and returns exit code 1.
int fail(const char* what, DWORD error) {
  std::fprintf(stderr, "ERROR: %s (%lu)\n", what, static_cast<unsigned long>(error));
  return 1;
}

// args[0] is "start" and args[1] the program. The program is quoted as the first token, and each
// later argument goes through join_command_line. A "--session N" pair anywhere after the program
// is taken out of the line. For example, "start notepad.exe --session 2 a.txt" gives session 2 and
// the line "\"notepad.exe\" a.txt".
int start(const Args& args) {
  if (args.size() < 2) return usage();
  std::wstring program = args[1];
  DWORD session = WTSGetActiveConsoleSessionId();
  std::wstring line = L"\"" + program + L"\"";
  for (size_t i = 2; i < args.size(); ++i) {
    // A trailing "--session" with no value fails this test and is passed to the program as an
    // ordinary argument. A value that is not a number parses as session 0.
    if (args[i] == L"--session" && i + 1 < args.size()) {
      session = static_cast<DWORD>(std::wcstoul(args[++i].c_str(), nullptr, 10));
      continue;
    }
    line += L" " + machine::join_command_line({args[i]});
  }
  HANDLE token = nullptr;
  // When the fallback below applies, token stays null. A null token skips the environment block
  // and selects CreateProcessW in place of CreateProcessAsUserW.
  if (!WTSQueryUserToken(session, &token)) {
    DWORD e = GetLastError();
    DWORD mine = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &mine);
    // A session nobody is logged on to: the program runs as this tool's account, in its session.
    if (e != ERROR_NO_TOKEN || session != mine) return fail("no user token for that session", e);
  }
  LPVOID env = nullptr;
  // Builds the user's own environment without inheriting this tool's. The block is Unicode, which
  // is why CREATE_UNICODE_ENVIRONMENT is passed below.
  if (token && !CreateEnvironmentBlock(&env, token, FALSE)) return fail("CreateEnvironmentBlock", GetLastError());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // A writable array, because lpDesktop is a non-const wide string pointer.
  WCHAR desktop[] = L"winsta0\\default";
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESTDHANDLES;  // no streams: the program outlives this tool
  PROCESS_INFORMATION pi{};
  // line.data() is writable, as both calls require. With no application name, the quoted first
  // token of the line names the program to run.
  BOOL ok = token ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                         env, nullptr, &si, &pi)
                  : CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  // The error is taken before DestroyEnvironmentBlock and CloseHandle can overwrite it.
  DWORD error = GetLastError();
  if (env) DestroyEnvironmentBlock(env);
  if (token) CloseHandle(token);
  if (!ok) return fail("cannot start the program", error);
  CloseHandle(pi.hThread);
  // Returns 0 once the program waits for input, or WAIT_TIMEOUT after 10 seconds. Any other value
  // is reported as "ended", and that value itself is printed as the code.
  DWORD idle = WaitForInputIdle(pi.hProcess, 10000);
  if (idle != 0) return fail(idle == WAIT_TIMEOUT ? "the program did not start in time" : "the program ended", idle);
  std::printf("%lu\n", static_cast<unsigned long>(pi.dwProcessId));
  return 0;
}

}  // namespace

int app_command(const Args& args) {
  if (args.empty()) return usage();
  if (args[0] == L"start") return start(args);
  // "list" takes no further arguments and "close" takes exactly one; any other shape prints the
  // usage.
  if (args[0] == L"list" && args.size() == 1) {
    for (const auto& w : machine::list_windows(machine::db())) {
      // Child windows and message-only windows are skipped. Each remaining window prints as one
      // tab-separated line: handle, pid, session, 1 or 0 for WS_VISIBLE, class, title.
      if (w.parent || w.message_only) continue;
      std::printf("%llu\t%lld\t%u\t%d\t%s\t%s\n", static_cast<unsigned long long>(w.hwnd), static_cast<long long>(w.pid),
                  w.session, (w.style & WS_VISIBLE) ? 1 : 0, text::to_utf8(w.class_name).c_str(),
                  text::to_utf8(w.title).c_str());
    }
    return 0;
  }
  if (args[0] == L"close" && args.size() == 2) {
    // The handle is read as a decimal number, the same form "list" prints it in.
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(args[1].c_str(), nullptr, 10)));
    // Posting only queues WM_CLOSE; the command returns without waiting for the window to close.
    if (!PostMessageW(h, WM_CLOSE, 0, 0)) return fail("PostMessageW", GetLastError());
    return 0;
  }
  return usage();
}

}  // namespace kqmachine
