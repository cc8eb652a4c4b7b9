#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "kq/machine/text.h"

namespace {

using kq::testing::DesktopMachineTest;
using WindowsTest = DesktopMachineTest;

DWORD wait_exit(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 1234;
  GetExitCodeProcess(process, &code);
  return code;
}

TEST_F(WindowsTest, AnotherProcessesWindowIsSeenAndItsProgramEndsOnWmClose) {
  DWORD pid = 0;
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
  EXPECT_EQ(GetWindow(h, GW_OWNER), nullptr);

  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(wait_exit(app), 0u);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(windows_of(pid).empty());
  auto events = app_events();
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
  for (HWND h : mine) (window_text(h).empty() ? untitled : titled) = h;
  ASSERT_TRUE(titled && untitled);
  EXPECT_EQ(window_text(titled), L"OneDrive");
  EXPECT_FALSE(IsWindowVisible(titled));  // /background
  EXPECT_EQ(GetWindow(titled, GW_OWNER), untitled);
  EXPECT_EQ(GetWindow(untitled, GW_OWNER), nullptr);
  WCHAR buf[10];
  EXPECT_EQ(GetWindowTextW(untitled, buf, 10), 0);

  ASSERT_TRUE(PostMessageW(untitled, WM_CLOSE, 0, 0));
  EXPECT_EQ(wait_exit(app), 0u);
  EXPECT_FALSE(IsWindow(titled));
  EXPECT_FALSE(IsWindow(untitled));
}

TEST_F(WindowsTest, AWindowGoesWithItsProcess) {
  DWORD pid = 0;
  HANDLE app = start_app(L"", 1, &pid);
  HWND h = windows_of(pid).at(0);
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
std::vector<std::pair<WPARAM, LPARAM>> g_params;

LRESULT CALLBACK recording_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  g_seen.push_back(msg);
  if (msg == WM_USER + 1) g_params.emplace_back(w, l);
  if (msg == WM_DESTROY) PostQuitMessage(5);
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    return cs->lpCreateParams == reinterpret_cast<LPVOID>(0x1234) ? 0 : -1;
  }
  return DefWindowProcW(h, msg, w, l);
}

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
  EXPECT_TRUE(PostMessageW(h, WM_USER + 1, 42, -7));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  owner.join();
  CloseHandle(ready);
  EXPECT_EQ(quit_code, 5);
  EXPECT_FALSE(IsWindow(h));
  std::vector<UINT> expected{WM_NCCREATE, WM_CREATE, WM_USER + 1, WM_CLOSE, WM_DESTROY, WM_NCDESTROY};
  EXPECT_EQ(g_seen, expected);
  ASSERT_EQ(g_params.size(), 1u);
  EXPECT_EQ(g_params[0].first, 42u);
  EXPECT_EQ(g_params[0].second, -7);
  UnregisterClassW(L"KqRecording", GetModuleHandleW(nullptr));
}

TEST_F(WindowsTest, OnlyTopLevelWindowsAreEnumeratedAndCreationCanBeRefused) {
  WNDCLASSEXW wc = recording_class(L"KqKinds", recording_proc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  LPVOID ok = reinterpret_cast<LPVOID>(0x1234);
  HWND top = CreateWindowExW(0, L"KqKinds", L"top", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, ok);
  HWND child = CreateWindowExW(0, L"KqKinds", L"child", WS_CHILD, 0, 0, 1, 1, top, nullptr, nullptr, ok);
  HWND message_only = CreateWindowExW(0, L"KqKinds", L"messages", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, ok);
  ASSERT_TRUE(top && child && message_only);
  auto listed = windows_of(GetCurrentProcessId());
  EXPECT_EQ(listed, std::vector<HWND>{top});
  EXPECT_EQ(GetWindow(top, GW_CHILD), child);
  EXPECT_FALSE(IsWindowVisible(child));
  ShowWindow(top, SW_SHOW);
  EXPECT_FALSE(IsWindowVisible(child));  // its own WS_VISIBLE is still off
  EXPECT_FALSE(ShowWindow(child, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(ShowWindow(top, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(child));

  // WM_CREATE answering -1 (no create parameter here) leaves no window behind.
  EXPECT_EQ(CreateWindowExW(0, L"KqKinds", L"refused", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(windows_of(GetCurrentProcessId()).size(), 1u);
  EXPECT_EQ(CreateWindowExW(0, L"KqNoSuchClass", L"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  // Destroying the parent takes the child with it.
  EXPECT_TRUE(DestroyWindow(top));
  EXPECT_FALSE(IsWindow(child));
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
  HWND app = windows_of(pid).at(0);

  std::string line;
  auto post = [&](HWND target) {
    return run_helper(L"post " + std::to_wstring(reinterpret_cast<uintptr_t>(target)), &line);
  };
  EXPECT_EQ(post(mine), 1u);
  EXPECT_EQ(line, "error 5");
  EXPECT_EQ(post(app), 0u) << line;
  DestroyWindow(mine);
  UnregisterClassW(L"KqSystemWindow", GetModuleHandleW(nullptr));
}

}  // namespace
