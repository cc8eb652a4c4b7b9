// The crash guard's tests: a fresh machine, a dump folder, and the dumps found there as
// `kqmachine dump` reads them.
#pragma once
#include <gtest/gtest.h>
#include <kq_lrpc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "kq/machine/db.h"
#include "kq/testing/lldb_core.h"
#include "kq/testing/machine_test.h"

namespace crashguard_test {

namespace fs = std::filesystem;
using kq::testing::json;
using tyk::crashguard::CrashGuardModule;
using tyk::crashguard::ICrashGuardModule;

inline const std::wstring kFolder = L"C:\\ProgramData\\Dumps";

inline std::wstring marker() {
  wchar_t buffer[32] = {};
  const std::wstring name = L"CrashHandlerInstalled-" + std::to_wstring(GetCurrentProcessId());
  return GetEnvironmentVariableW(name.c_str(), buffer, 32) ? buffer : L"";
}

inline LONG WINAPI some_filter(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }
inline LONG WINAPI other_filter(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

// What `kqmachine dump` reads of a minidump.
struct DumpFacts {
  std::string name;
  unsigned long type = 0;
  std::string exception;
  std::string comment;
};

class CrashGuard : public kq::testing::MachineTest {
 protected:
  void TearDown() override {
    tyk::crashguard::g_crashGuardModule = saved_;
    kq::testing::MachineTest::TearDown();
  }

  // The guard under test stands as the process's instance, which the hooks consult.
  void make_process_guard(CrashGuardModule& guard) {
    tyk::crashguard::g_crashGuardModule = std::shared_ptr<ICrashGuardModule>(&guard, [](ICrashGuardModule*) {});
  }

  // The minidumps of the folder.
  std::vector<DumpFacts> dumps(const std::wstring& folder = kFolder) const {
    std::vector<DumpFacts> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(folder), ec)) {
      if (entry.path().extension() != ".mdmp") continue;
      DumpFacts facts;
      facts.name = entry.path().filename().string();
      std::string output;
      EXPECT_EQ(run_tool("kqmachine dump '" + entry.path().string() + "'", &output), 0) << output;
      char exception[32] = {};
      const size_t comment_at = output.find("comment ");
      EXPECT_EQ(std::sscanf(output.c_str(), "type 0x%lX\nexception %31s", &facts.type, exception), 2) << output;
      facts.exception = exception;
      if (comment_at != std::string::npos)
        facts.comment = output.substr(comment_at + 8, output.find('\n', comment_at) - comment_at - 8);
      found.push_back(facts);
    }
    return found;
  }

  std::shared_ptr<ICrashGuardModule> saved_ = tyk::crashguard::g_crashGuardModule;
};

// The program that crashes one way per run (crash_child), started as a process of the
// machine from its Windows folder.
class CrashChild : public CrashGuard {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(
        R"({"programs": [{"path": "C:\\Program Files\\KqTest\\crash_child.exe", "target": "crashguard_child"}]})");
  }

  // Its exit code; as_user: started with the session user's token, else as this process.
  // A child that has not ended within 10 s fails the test and is ended: a crash must never
  // hang its process (the bound is the behaviour checked, far above the second or so a
  // crash takes on a loaded machine).
  // bound_ms: how long it may take instead.
  DWORD run_child(const std::wstring& folder, const wchar_t* mode, bool as_user, DWORD bound_ms = 10000) {
    PROCESS_INFORMATION pi = start_child(folder, mode, as_user);
    return wait_child(pi, bound_ms);
  }

  PROCESS_INFORMATION start_child(const std::wstring& folder, const wchar_t* mode, bool as_user = false) {
    std::wstring line = L"\"C:\\Program Files\\KqTest\\crash_child.exe\" " + folder + L" " + mode;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    HANDLE token = nullptr;
    if (as_user) {
      EXPECT_TRUE(WTSQueryUserToken(1, &token));
      EXPECT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       &si, &pi));
      CloseHandle(token);
    } else {
      EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    }
    last_pid_ = pi.dwProcessId;
    return pi;
  }

  // A child started with an "-on-go" mode waits for this.
  static bool child_waits() {
    HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\crash_child_go");
    if (go) CloseHandle(go);
    return go != nullptr;
  }
  static void let_child_go() {
    HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\crash_child_go");
    EXPECT_TRUE(go);
    SetEvent(go);
    CloseHandle(go);
  }

  // The child's exit code once it ended; one not ended within bound_ms fails the test and is ended.
  DWORD wait_child(PROCESS_INFORMATION& pi, DWORD bound_ms = 10000) {
    if (!pi.hProcess) return 0;
    const DWORD waited = WaitForSingleObject(pi.hProcess, bound_ms);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child did not end within " << bound_ms << " ms";
    if (waited != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 10000);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
    return code;
  }

  // The last child's row in the machine: ended, with this code.
  void expect_end_recorded(DWORD code) const {
    auto& s = kq::machine::db().prepare(
        "SELECT ended, exit_code FROM processes WHERE pid=?1 ORDER BY start DESC LIMIT 1");
    s.bind(1, static_cast<int64_t>(last_pid_));
    ASSERT_TRUE(s.step()) << "no row of process " << last_pid_;
    EXPECT_EQ(s.int64(0), 1);
    EXPECT_FALSE(s.is_null(1));
    EXPECT_EQ(static_cast<DWORD>(s.int64(1)), code);
    s.reset();
  }

  // Every file of the folder holds something (a dump the crash path began is filled or gone).
  void expect_no_empty_file(const std::wstring& folder) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(folder), ec))
      EXPECT_NE(entry.file_size(ec), 0u) << entry.path();
  }

  DWORD last_pid_ = 0;

  // A dump of the child (host path) is the machine owner's alone, and a minidump reader
  // opens it: the child's executable first among its modules, the stand-in's library
  // too; at least `threads` threads, each with its instruction pointer, one stopped at
  // the exception `code`, its innermost frame in the child's `function` (a throw's
  // return address may end the function).
  // With `frame` 1 the function is the innermost frame's caller (the innermost one stands
  // where nothing may run); `module` other than the child's: the innermost frame is in that
  // module (a fault inside the C library), the function is not looked up.
  void expect_readable(const std::string& dump, DWORD code, const char* function, size_t threads, int frame = 0,
                       const char* module = "crash_child.exe") const {
    struct stat st {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0) << dump;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const kq::testing::LldbCore core = kq::testing::open_with_lldb(dump);
    ASSERT_TRUE(core.opened) << core.output;
    EXPECT_GE(core.threads.size(), threads) << core.output;
    EXPECT_EQ(std::count_if(core.threads.begin(), core.threads.end(), [](const auto& t) { return t.stopped; }), 1)
        << core.output;
    for (const auto& thread : core.threads) EXPECT_NE(thread.pc, 0u) << core.output;
    char reason[32];
    std::snprintf(reason, sizeof reason, "exception 0x%08x", static_cast<unsigned>(code));
    std::string stop = core.stop_reason;
    std::transform(stop.begin(), stop.end(), stop.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(stop.find(reason), std::string::npos) << core.output;
    ASSERT_FALSE(core.modules.empty()) << core.output;
    EXPECT_EQ(core.modules[0].name, "C:\\Program Files\\KqTest\\crash_child.exe") << core.output;
    EXPECT_TRUE(std::any_of(core.modules.begin(), core.modules.end(),
                            [](const auto& m) { return m.name == "C:\\Windows\\System32\\kqwin32.dll"; }))
        << core.output;
    ASSERT_GT(core.stack.size(), static_cast<size_t>(frame)) << core.output;
    if (std::string(module) != "crash_child.exe") {
      EXPECT_EQ(core.top_module, module) << core.output;
      return;
    }
    uint64_t offset = core.top_offset;
    if (frame == 0) {
      EXPECT_EQ(core.top_module, "crash_child.exe") << core.output;
    } else {
      // The frame's address less the executable's base: its offset in the file.
      EXPECT_EQ(core.stack[frame].module, "crash_child.exe") << core.output;
      offset = core.stack[frame].pc - core.modules[0].base;
    }
    const auto ranges = kq::testing::symbol_ranges(bin_dir() + "/crashguard_child", function);
    ASSERT_FALSE(ranges.empty()) << function;
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                            [&](const auto& r) { return r.first <= offset && offset <= r.second; }))
        << function << " at offset " << offset << "\n"
        << core.output;
  }
};

// The maker's dumper serving its endpoint, started from its Windows path, until the
// object goes or end() ends it.
class ServingDumper {
 public:
  // options: more of the serving command line ("--status 5").
  explicit ServingDumper(const std::wstring& program, const std::wstring& options = L"") {
    std::wstring line = L"\"" + program + L"\" --serve " + options;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process_));
  }
  ~ServingDumper() { end(); }
  ServingDumper(const ServingDumper&) = delete;
  ServingDumper& operator=(const ServingDumper&) = delete;

  static std::string socket() { return kq::lrpc::socket_path(L"[zentuZeDumper32]"); }
  // Its endpoint takes connections (the socket's file comes a moment before).
  static bool listening() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  DWORD pid() const { return process_.dwProcessId; }
  void end() {
    if (!process_.hProcess) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 20000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    process_ = {};
  }

 private:
  PROCESS_INFORMATION process_{};
};

// The product's folder, where the maker's dumper lies beside the service.
inline const std::wstring kProgramFolder = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest";

// A crashing program and the dumper beside the product's executable.
class CrashChildWithDumper : public CrashChild {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [
      {"path": "C:\\Program Files\\KqTest\\crash_child.exe", "target": "crashguard_child"},
      {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.exe", "target": "zedump"}]})");
  }
  std::string dumper_log() const { return file_content(kProgramFolder + L"\\zeDump.log"); }
};

// The guard's one-shot dumper beside the crashing program, as the service has it, not
// listening: the guard starts it for each crash's dump.
class CrashChildWithDumperBeside : public CrashChild {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [
      {"path": "C:\\Program Files\\KqTest\\crash_child.exe", "target": "crashguard_child"},
      {"path": "C:\\Program Files\\KqTest\\zeDump.exe", "target": "zedump"}]})");
  }
};

// A write transaction of another process on the machine's database (this one's, on a
// connection and thread of its own), held from construction until release().
class HeldDatabase {
 public:
  explicit HeldDatabase(const std::string& db_file) {
    std::promise<void> held;
    std::future<void> taken = held.get_future();
    thread_ = std::thread([this, db_file, held = std::move(held)]() mutable {
      kq::machine::Connection c(db_file);
      kq::machine::Transaction t(c);
      held.set_value();
      released_.get_future().wait();
      t.commit();
    });
    taken.wait();
  }
  ~HeldDatabase() { release(); }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  void release() {
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> released_;
  std::thread thread_;
};

inline bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace crashguard_test
