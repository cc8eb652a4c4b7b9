// A machine with the session user's programs installed (the desktop program as
// OneDrive.exe, the 32-bit user helper), and helpers that run them as the session's user.
#pragma once
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "proc_fixture.h"

namespace kq::testing {

inline constexpr wchar_t kOneDrive[] = L"C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe";
inline constexpr wchar_t kUserHelper[] = L"C:\\Program Files (x86)\\KqTest\\user_helper.exe";
inline constexpr wchar_t kUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

class DesktopMachineTest : public ProcessMachineTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value o = ProcessMachineTest::image_overrides();
    o["programs"].append(json(R"({"path": "C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe",
                                  "target": "desktop_app"})"));
    o["programs"].append(json(R"({"path": "C:\\Program Files (x86)\\KqTest\\user_helper.exe", "target": "user_helper"})"));
    return o;
  }

  void SetUp() override {
    ProcessMachineTest::SetUp();
    feed_ = std::make_shared<Feed>();
    feed_id_ = kq::machine::ChangeFeed::subscribe([f = feed_](const kq::machine::Change& ch) {
      std::lock_guard lock(f->mu);
      f->kinds.push_back(ch.kind + " " + ch.path + " " + ch.detail);
      f->cv.notify_all();
    });
  }
  void TearDown() override {
    kq::machine::ChangeFeed::unsubscribe(feed_id_);
    for (auto& p : started_) {
      TerminateProcess(p, 0);
      CloseHandle(p);
    }
    ProcessMachineTest::TearDown();
  }

  // The session's user token (this test runs as LocalSystem).
  static HANDLE user_token(DWORD session = 1) {
    HANDLE t = nullptr;
    EXPECT_TRUE(WTSQueryUserToken(session, &t)) << GetLastError();
    return t;
  }

  // Starts the desktop program as the session's user (session 0: as this process) and
  // waits until it has started (its windows made, waiting for messages). The process
  // handle is closed by TearDown.
  HANDLE start_app(const std::wstring& args = L"", DWORD session = 1, DWORD* pid = nullptr) {
    std::wstring line = L"\"" + std::wstring(kOneDrive) + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    BOOL ok;
    if (session == 0) {
      ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    } else {
      HANDLE token = user_token(session);
      LPVOID env = nullptr;
      EXPECT_TRUE(CreateEnvironmentBlock(&env, token, FALSE));
      ok = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env,
                                nullptr, &si, &pi);
      DestroyEnvironmentBlock(env);
      CloseHandle(token);
    }
    EXPECT_TRUE(ok) << GetLastError();
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    started_.push_back(pi.hProcess);
    if (pid) *pid = pi.dwProcessId;
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 10000), 0u) << "process " << pi.dwProcessId << " did not start";
    return pi.hProcess;
  }

  // Runs the user helper as the session's user (or, session 0, as this process); returns
  // its exit code and its output's first line.
  DWORD run_helper(const std::wstring& args, std::string* line, DWORD session = 1) {
    Options o;
    HANDLE token = session ? user_token(session) : nullptr;
    o.token = token;
    Child c = start(L"\"" + std::wstring(kUserHelper) + L"\" " + args, o);
    std::string all = read_all(c.out);
    DWORD code = finish(c);
    close(c);
    if (token) CloseHandle(token);
    if (line) *line = all.substr(0, all.find('\n'));
    return code;
  }

  // The events the desktop programs recorded, one JSON text each.
  std::vector<std::string> app_events() const {
    std::ifstream in(host(L"C:\\ProgramData\\KqDesktopApp\\events.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Waits (10 s at most) until the machine logged a change whose text contains `what`.
  bool wait_change(const std::string& what) {
    std::unique_lock lock(feed_->mu);
    return feed_->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& k : feed_->kinds)
        if (k.find(what) != std::string::npos) return true;
      return false;
    });
  }

  static std::wstring window_text(HWND h) {
    WCHAR buf[256];
    int n = GetWindowTextW(h, buf, 256);
    return std::wstring(buf, n);
  }

  // Top-level windows of a process, in EnumWindows order.
  static std::vector<HWND> windows_of(DWORD pid) {
    struct Ctx {
      DWORD pid;
      std::vector<HWND> found;
    } ctx{pid, {}};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          auto* c = reinterpret_cast<Ctx*>(p);
          DWORD owner = 0;
          if (GetWindowThreadProcessId(h, &owner) && owner == c->pid) c->found.push_back(h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
  }

 private:
  struct Feed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> kinds;
  };
  std::shared_ptr<Feed> feed_;
  uint64_t feed_id_ = 0;
  std::vector<HANDLE> started_;
};

}  // namespace kq::testing
