/*
 * Tests window behaviour across processes and threads. Apps started through the fixture are found
 * by process id, inspected and closed with WM_CLOSE, and the fixture's event log is then checked
 * for their start, close and exit records. Windows made in this process use recording_proc, which
 * appends every message to g_seen and the WM_USER + 1 parameters to g_params, so tests that read
 * these globals clear them first. recording_proc refuses WM_CREATE unless the create parameter is
 * 0x1234, which lets a test make creation fail on purpose. The last test closes one program's
 * console-session instances through their titled window and starts them again under the console
 * user's token.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "kq/machine/text.h"

namespace {

using kq::testing::DesktopMachineTest;
using WindowsTest = DesktopMachineTest;

// Waits up to ten seconds and returns the exit code. If GetExitCodeProcess fails, the preset value
// stays, so a failed read never passes as a clean 0.
DWORD wait_exit(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 1234;
  GetExitCodeProcess(process, &code);
  return code;
}

TEST_F(WindowsTest, AnotherProcessesWindowIsSeenAndItsProgramEndsOnWmClose) {
  DWORD pid = 0;
  // Session 1 here matches the "session":1 that the start event is checked for below. Exactly one
  // top-level window is expected for the returned pid.
  HANDLE app = start_app(L"", 1, &pid);
  auto mine = windows_of(pid);
  ASSERT_EQ(mine.size(), 1u);
  HWND h = mine[0];
  DWORD owner = 0;
  EXPECT_NE(GetWindowThreadProcessId(h, &owner), 0u);
  EXPECT_EQ(owner, pid);
  // A 10-character buffer holds 9 characters of the title and the terminator.
  WCHAR small[10];
  EXPECT_EQ(GetWindowTextW(h, small, 10), 8);
  EXPECT_STREQ(small, L"OneDrive");
  WCHAR cls[64];
  EXPECT_GT(GetClassNameW(h, cls, 64), 0);
  EXPECT_STREQ(cls, L"KqDesktopAppWindow");
  EXPECT_TRUE(IsWindowVisible(h));
  // A visible top-level window with no owner: posting WM_CLOSE to it must end the whole program
  // with code 0.
  EXPECT_EQ(GetWindow(h, GW_OWNER), nullptr);

  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(wait_exit(app), 0u);
  // After the exit, the handle no longer names a window and the process has no windows left.
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(windows_of(pid).empty());
  auto events = app_events();
  // Exactly three records, in order: start (carrying the session and the user's SID as UTF-8),
  // then close, then exit.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("\"event\":\"start\""), std::string::npos);
  EXPECT_NE(events[0].find("\"session\":1"), std::string::npos);
  EXPECT_NE(events[0].find(kq::text::to_utf8(kq::testing::kUserSid)), std::string::npos);
  EXPECT_NE(events[1].find("\"event\":\"close\""), std::string::npos);
  EXPECT_NE(events[2].find("\"event\":\"exit\""), std::string::npos);
}

TEST_F(WindowsTest, TheOwnerChainLeadsToTheWindowThatEndsTheProgram) {
  DWORD pid = 0;
  HANDLE app = start_app(L"/background --kq-owned", 1, &pid);
  auto mine = windows_of(pid);
  ASSERT_EQ(mine.size(), 2u);
  HWND titled = nullptr, untitled = nullptr;
  // The two windows are told apart by whether their text is empty, so the order in which
  // windows_of lists them does not matter.
  for (HWND h : mine) (window_text(h).empty() ? untitled : titled) = h;
  ASSERT_TRUE(titled && untitled);
  EXPECT_EQ(window_text(titled), L"OneDrive");
  EXPECT_FALSE(IsWindowVisible(titled));  // /background
  // The titled window is owned by the untitled one, which has no owner itself. Closing that owner
  // is what ends the program below.
  EXPECT_EQ(GetWindow(titled, GW_OWNER), untitled);
  EXPECT_EQ(GetWindow(untitled, GW_OWNER), nullptr);
  WCHAR buf[10];
  // An empty title makes GetWindowTextW return 0 characters.
  EXPECT_EQ(GetWindowTextW(untitled, buf, 10), 0);

  ASSERT_TRUE(PostMessageW(untitled, WM_CLOSE, 0, 0));
  EXPECT_EQ(wait_exit(app), 0u);
  EXPECT_FALSE(IsWindow(titled));
  // Once the program has exited, neither the owner nor the window it owned exists.
  EXPECT_FALSE(IsWindow(untitled));
}

TEST_F(WindowsTest, AWindowGoesWithItsProcess) {
  DWORD pid = 0;
  HANDLE app = start_app(L"", 1, &pid);
  HWND h = windows_of(pid).at(0);
  // Killed with code 7 rather than closed. Every later call on the stale handle must fail with
  // ERROR_INVALID_WINDOW_HANDLE.
  ASSERT_TRUE(TerminateProcess(app, 7));
  EXPECT_EQ(wait_exit(app), 7u);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Messages of one window, as its procedure saw them.
std::vector<UINT> g_seen;
// Only WM_USER + 1 records its parameters, so the test can check that a posted WPARAM and a
// negative LPARAM arrive intact.
std::vector<std::pair<WPARAM, LPARAM>> g_params;

LRESULT CALLBACK recording_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  g_seen.push_back(msg);
  if (msg == WM_USER + 1) g_params.emplace_back(w, l);
  // WM_DESTROY ends the creating thread's message loop with quit code 5, which the owner thread
  // reads back from WM_QUIT.
  if (msg == WM_DESTROY) PostQuitMessage(5);
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    // Returning -1 from WM_CREATE makes CreateWindowExW fail and take the half-made window away.
    // Only 0x1234 as lpCreateParams lets creation go on.
    return cs->lpCreateParams == reinterpret_cast<LPVOID>(0x1234) ? 0 : -1;
  }
  return DefWindowProcW(h, msg, w, l);
}

// Fills only the size, procedure and name and leaves everything else zero, so hInstance is null.
WNDCLASSEXW recording_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  return wc;
}

TEST_F(WindowsTest, PostedMessagesReachTheCreatingThreadsLoop) {
  WNDCLASSEXW wc = recording_class(L"KqRecording", recording_proc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  g_seen.clear();
  g_params.clear();
  std::atomic<HWND> made{nullptr};
  int quit_code = -1;
  // A manual-reset event that starts unsignalled. The owner thread sets it after storing the
  // window, so the main thread reads made only once it holds the result.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    HWND h = CreateWindowExW(0, L"KqRecording", L"Recorder", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 10, 10, nullptr,
                             nullptr, nullptr, reinterpret_cast<LPVOID>(0x1234));
    made = h;
    SetEvent(ready);
    MSG m;
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) DispatchMessageW(&m);
    if (r == 0) quit_code = static_cast<int>(m.wParam);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  HWND h = made;
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(window_text(h), L"Recorder");
  // Only the creating thread destroys a window.
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // These messages are posted, not sent: they queue on the owner thread and are handled there in
  // order, so WM_USER + 1 comes before WM_CLOSE.
  EXPECT_TRUE(PostMessageW(h, WM_USER + 1, 42, -7));
  // DefWindowProcW answers WM_CLOSE by destroying the window on the owner thread. WM_DESTROY then
  // posts the quit, which ends the loop and lets join return.
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  owner.join();
  CloseHandle(ready);
  EXPECT_EQ(quit_code, 5);
  EXPECT_FALSE(IsWindow(h));
  // g_seen must hold exactly these six messages in this order: creation, the two posted messages,
  // then destruction.
  std::vector<UINT> expected{WM_NCCREATE, WM_CREATE, WM_USER + 1, WM_CLOSE, WM_DESTROY, WM_NCDESTROY};
  EXPECT_EQ(g_seen, expected);
  ASSERT_EQ(g_params.size(), 1u);
  EXPECT_EQ(g_params[0].first, 42u);
  // -7 goes out as an LPARAM and comes back equal, sign intact.
  EXPECT_EQ(g_params[0].second, -7);
  UnregisterClassW(L"KqRecording", GetModuleHandleW(nullptr));
}

TEST_F(WindowsTest, OnlyTopLevelWindowsAreEnumeratedAndCreationCanBeRefused) {
  WNDCLASSEXW wc = recording_class(L"KqKinds", recording_proc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  LPVOID ok = reinterpret_cast<LPVOID>(0x1234);
  HWND top = CreateWindowExW(0, L"KqKinds", L"top", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, ok);
  HWND child = CreateWindowExW(0, L"KqKinds", L"child", WS_CHILD, 0, 0, 1, 1, top, nullptr, nullptr, ok);
  // HWND_MESSAGE as the parent makes a message-only window, which is not top-level.
  HWND message_only = CreateWindowExW(0, L"KqKinds", L"messages", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, ok);
  ASSERT_TRUE(top && child && message_only);
  auto listed = windows_of(GetCurrentProcessId());
  // Of the three windows, only the plain top-level one is listed for this process.
  EXPECT_EQ(listed, std::vector<HWND>{top});
  EXPECT_EQ(GetWindow(top, GW_CHILD), child);
  EXPECT_FALSE(IsWindowVisible(child));
  ShowWindow(top, SW_SHOW);
  EXPECT_FALSE(IsWindowVisible(child));  // its own WS_VISIBLE is still off
  // ShowWindow returns whether the window was visible before the call. That is false for the child
  // here, and true for the parent at the SW_HIDE below.
  EXPECT_FALSE(ShowWindow(child, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(ShowWindow(top, SW_HIDE));
  // Hiding the parent hides the child again, although the child's own WS_VISIBLE stays on.
  EXPECT_FALSE(IsWindowVisible(child));

  // WM_CREATE answering -1 (no create parameter here) leaves no window behind.
  EXPECT_EQ(CreateWindowExW(0, L"KqKinds", L"refused", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  // Still just top: the refused creation left no window to enumerate.
  EXPECT_EQ(windows_of(GetCurrentProcessId()).size(), 1u);
  EXPECT_EQ(CreateWindowExW(0, L"KqNoSuchClass", L"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  // Destroying the parent takes the child with it.
  EXPECT_TRUE(DestroyWindow(top));
  EXPECT_FALSE(IsWindow(child));
  // The message-only window is not a child of top, so it outlives top's destruction and is
  // destroyed on its own.
  EXPECT_TRUE(IsWindow(message_only));
  EXPECT_TRUE(DestroyWindow(message_only));
  UnregisterClassW(L"KqKinds", GetModuleHandleW(nullptr));
}

TEST_F(WindowsTest, AUserProcessCannotPostToAWindowOfTheSystem) {
  // This process is LocalSystem; the helper runs as the session's (unelevated) user.
  WNDCLASSEXW wc = recording_class(L"KqSystemWindow", recording_proc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND mine = CreateWindowExW(0, L"KqSystemWindow", L"system", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              reinterpret_cast<LPVOID>(0x1234));
  ASSERT_NE(mine, nullptr);
  DWORD pid = 0;
  start_app(L"", 1, &pid);
  // The app started in session 1 must own a window at index 0, which serves as the contrasting
  // target.
  HWND app = windows_of(pid).at(0);

  std::string line;
  auto post = [&](HWND target) {
    // The handle goes to the helper as a decimal number. The result is compared as an exit code,
    // and line receives the helper's output.
    return run_helper(L"post " + std::to_wstring(reinterpret_cast<uintptr_t>(target)), &line);
  };
  EXPECT_EQ(post(mine), 1u);
  EXPECT_EQ(line, "error 5");
  // The window of an app in the user's own session accepts the helper's post.
  EXPECT_EQ(post(app), 0u) << line;
  DestroyWindow(mine);
  UnregisterClassW(L"KqSystemWindow", GetModuleHandleW(nullptr));
}

// The console user's instances of a program are closed through their windows and started
// again as that user, as a power-saving service does it from session 0; an instance in
// session 0 is left alone.
TEST_F(WindowsTest, ProgramsOfTheConsoleSessionCanBeClosedAndStartedAgainFromSessionZero) {
  DWORD first = 0, second = 0, service_side = 0;
  // Two apps start in session 1 and one in session 0. Only the session-1 instances are closed and
  // started again.
  HANDLE a = start_app(L"/background", 1, &first);
  HANDLE b = start_app(L"", 1, &second);
  start_app(L"", 0, &service_side);

  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  // K32EnumProcesses writes up to 1024 ids and reports the bytes used, so the vector is cut to
  // bytes / 4 entries.
  ASSERT_TRUE(K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
  ids.resize(bytes / sizeof(DWORD));
  DWORD console = WTSGetActiveConsoleSessionId();
  std::vector<std::wstring> closed;
  for (DWORD id : ids) {
    DWORD session = 0;
    // Processes outside the console session, or whose session cannot be read, are skipped. This is
    // what leaves the session-0 instance running.
    if (!ProcessIdToSessionId(id, &session) || session != console) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    ASSERT_NE(h, nullptr);
    WCHAR name[MAX_PATH] = {};
    K32GetModuleBaseNameW(h, nullptr, name, MAX_PATH);
    std::vector<BYTE> line(4096);
    ULONG len = 0;
    // The command line is read while the handle is still open, before the name check. Its status
    // is asserted only for the matched program.
    NTSTATUS got = NtQueryInformationProcess(h, ProcessCommandLineInformation, line.data(), 4096, &len);
    CloseHandle(h);
    if (lstrcmpiW(name, L"onedrive.exe") != 0) continue;
    ASSERT_EQ(got, STATUS_SUCCESS);
    HWND target = nullptr;
    for (HWND w : windows_of(id)) {
      WCHAR title[10];
      // Among windows with a title, the one with the lowest handle value is taken, so the choice
      // does not depend on enumeration order. A 10-unit buffer is enough to tell titled windows
      // from untitled ones.
      if (GetWindowTextW(w, title, 10) > 0 && (!target || w < target)) target = w;
    }
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(PostMessageW(target, WM_CLOSE, 0, 0));
    auto* text = reinterpret_cast<UNICODE_STRING*>(line.data());
    // UNICODE_STRING.Length is in bytes, so dividing by sizeof(WCHAR) gives units. The text is
    // copied out before line goes out of scope.
    closed.emplace_back(text->Buffer, text->Length / sizeof(WCHAR));
  }
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(wait_exit(a), 0u);
  EXPECT_EQ(wait_exit(b), 0u);
  // The session-0 instance was not touched and still has its one window.
  EXPECT_EQ(windows_of(service_side).size(), 1u);

  HANDLE session_token = nullptr, token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(console, &session_token));
  // WTSQueryUserToken gives the console user's token, and DuplicateTokenEx makes a primary token
  // from it, as CreateProcessAsUserW requires.
  ASSERT_TRUE(DuplicateTokenEx(session_token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &token));
  for (auto& line : closed) {
    LPVOID env = nullptr;
    // Each start gets a fresh environment block built for that user. It is not inherited from this
    // process, and it is freed once CreateProcessAsUserW has returned.
    ASSERT_TRUE(CreateEnvironmentBlock(&env, token, FALSE));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // lpCommandLine must be writable, hence line.data() on a non-const wstring.
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0x430, env, nullptr, &si, &pi))
        << GetLastError();
    DestroyEnvironmentBlock(env);
    // Each restarted instance must reach input idle with one window. It is then closed again, so
    // no instance outlives the test.
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 10000), 0u);
    EXPECT_EQ(windows_of(pi.dwProcessId).size(), 1u);
    PostMessageW(windows_of(pi.dwProcessId).at(0), WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(pi.hProcess), 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(token);
  CloseHandle(session_token);
  size_t user_starts = 0;
  for (const auto& e : app_events())
    if (e.find("\"event\":\"start\"") != std::string::npos &&
        e.find(kq::text::to_utf8(kq::testing::kUserSid)) != std::string::npos)
      ++user_starts;
  // Four start records carry the user's SID: the two first starts in session 1 and the two
  // restarts.
  EXPECT_EQ(user_starts, 4u);
}

}  // namespace
