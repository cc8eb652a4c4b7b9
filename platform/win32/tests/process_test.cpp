// Processes: command lines, start, exit codes, identity, pipes and the process table.
#include <psapi.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "proc_fixture.h"

namespace kq::testing {
namespace {

using text::from_utf8;
using text::to_utf8;

struct SplitCase {
  const wchar_t* args;  // after the program
  std::vector<std::wstring> expected;
};

// The program's own argument is always the first; these are what follows it.
const SplitCase kSplitCases[] = {
    {L"a b c", {L"a", L"b", L"c"}},
    {L"\"a b\" c", {L"a b", L"c"}},
    {L"  a\t\tb  ", {L"a", L"b"}},
    {L"\"abc\" d e", {L"abc", L"d", L"e"}},
    {L"a\\\\\\b d\"e f\"g h", {L"a\\\\\\b", L"de fg", L"h"}},     // backslashes without quote: literal
    {L"a\\\\\\\"b c d", {L"a\\\"b", L"c", L"d"}},                  // 2n+1 before a quote: n and a quote
    {L"a\\\\\\\\\"b c\" d e", {L"a\\\\b c", L"d", L"e"}},          // 2n before a quote: n, quote opens
    {L"x\\\\ y\\", {L"x\\\\", L"y\\"}},                            // trailing backslashes stay
    {L"\"\" x \"\"", {L"", L"x", L""}},                            // empty arguments
    {L"a\"b\"\" c d", {L"ab\"", L"c", L"d"}},                      // "" inside quotes: a quote, quoting ends
    {L"\"a\"\"b c\"", {L"a\"b", L"c"}},
    {L"\"\"\"a\"\"\"", {L"\"a\""}},                                // triple quotes outside: a quote
};

std::vector<std::wstring> split(const wchar_t* line) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  EXPECT_NE(argv, nullptr);
  std::vector<std::wstring> out(argv, argv + n);
  EXPECT_EQ(argv[n], nullptr);
  LocalFree(argv);
  return out;
}

TEST(CommandLine, SplitsAsWindowsDoes) {
  for (const auto& c : kSplitCases) {
    std::vector<std::wstring> want{L"prog"};
    want.insert(want.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(split((std::wstring(L"prog ") + c.args).c_str()), want) << to_utf8(c.args);
  }
}

// The program name needs the machine (an empty command line is the image path).
using CommandLineTest = MachineTest;

TEST_F(CommandLineTest, ProgramNameHasItsOwnRules) {
  // No escapes in the program's name; a closing quote ends it.
  EXPECT_EQ(split(L"\"C:\\a b\\x.exe\" y"), (std::vector<std::wstring>{L"C:\\a b\\x.exe", L"y"}));
  EXPECT_EQ(split(L"C:\\a\\\"b c"), (std::vector<std::wstring>{L"C:\\a\\\"b", L"c"}));
  EXPECT_EQ(split(L"\"a\"b c"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_EQ(split(L"\"unterminated x"), (std::vector<std::wstring>{L"unterminated x"}));
  // An empty command line is the module's path.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(split(L""), (std::vector<std::wstring>{std::wstring(self, n)}));
  int count = 0;
  EXPECT_EQ(CommandLineToArgvW(L"x", nullptr), nullptr);
  EXPECT_NE(CommandLineToArgvW(L"x", &count), nullptr);
}

TEST_F(CommandLineTest, JoinedArgumentsSplitBack) {
  const std::vector<std::wstring> args = {L"C:\\Program Files\\x.exe", L"", L"a b", L"q\"uote", L"tail\\",
                                          L"\\\"", L"\\\\x y\\", L"tab\there", L"\"\""};
  std::wstring line = machine::join_command_line(args);
  EXPECT_EQ(split(line.c_str()), args) << to_utf8(line);
  // A process started from outside the machine: its image path, then its Linux arguments.
  auto own = split(GetCommandLineW());
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0], std::wstring(self, n));
}

class ProcessTest : public ProcessMachineTest {
 protected:
  Json::Value run_info(const std::wstring& line, const Options& o = {}) {
    Child c = start(line, o);
    std::string out = read_all(c.out);
    EXPECT_EQ(finish(c), 0u) << out;
    close(c);
    return json(out.empty() ? "{}" : out);
  }
};

TEST_F(ProcessTest, ChildReceivesTheSplitCommandLine) {
  for (const auto& c : kSplitCases) {
    std::wstring line = child(L"argv ") + c.args;
    Json::Value info = run_info(line);
    std::vector<std::wstring> argv;
    for (const auto& a : info["argv"]) argv.push_back(from_utf8(a.asString()));
    std::vector<std::wstring> want{kChild, L"argv"};
    want.insert(want.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(argv, want) << to_utf8(c.args);
    EXPECT_EQ(from_utf8(info["cmdline"].asString()), line);
    EXPECT_EQ(from_utf8(info["image"].asString()), kChild);
  }
}

TEST_F(ProcessTest, FindsTheProgramAsWindowsDoes) {
  wchar_t old_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  // Unquoted with blanks: each blank may end the name (the child's argv splits it all
  // the same, as on Windows: it does not know its mode and ends with 64).
  Child u = start(L"C:\\Program Files\\KqTest\\child.exe return 0");
  EXPECT_EQ(machine::find_process(u.pid)->image, kChild);
  read_all(u.out);
  EXPECT_EQ(finish(u), 64u);
  close(u);
  // A bare name without extension: ".exe" added, the current folder searched...
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Program Files\\KqTest"));
  EXPECT_EQ(run_info(L"child argv")["image"].asString(), to_utf8(kChild));
  SetCurrentDirectoryW(old_cwd);
  // ... and PATH.
  SetEnvironmentVariableW(L"PATH", L"C:\\Nowhere;C:\\Program Files (x86)\\KqTest");
  EXPECT_EQ(run_info(L"child32.exe argv")["image"].asString(), to_utf8(kChild32));
  // The application name is taken as given.
  Options o;
  o.app = kChild;
  EXPECT_EQ(run_info(L"whatever argv y", o)["argv"][2].asString(), "y");

  struct Bad {
    LPCWSTR app;
    const wchar_t* line;
    LPCWSTR cwd;
    DWORD error;
  };
  std::ofstream(host(L"C:\\Windows\\Temp\\fake.exe")) << "not a program";
  const Bad bad[] = {
      {nullptr, L"nosuch.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {L"C:\\Program Files\\KqTest\\child", L"x", nullptr, ERROR_FILE_NOT_FOUND},  // no ".exe" added
      {L"C:\\NoFolder\\child.exe", L"x", nullptr, ERROR_PATH_NOT_FOUND},
      {nullptr, L"C:\\Windows\\Temp\\fake.exe", nullptr, ERROR_BAD_EXE_FORMAT},
      {kChild, L"x", L"C:\\NoFolder", ERROR_DIRECTORY},
  };
  for (const auto& b : bad) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = b.line;
    EXPECT_FALSE(CreateProcessW(b.app, line.data(), nullptr, nullptr, FALSE, 0, nullptr, b.cwd, &si, &pi));
    EXPECT_EQ(GetLastError(), b.error) << to_utf8(b.line);
  }
}

TEST_F(ProcessTest, ChildGetsFolderEnvironmentAndBitness) {
  Options o;
  o.cwd = L"C:\\Windows\\Temp";
  const wchar_t env[] = L"KQ_TEST_VAR=from parent\0OTHER=1\0";
  o.env = const_cast<wchar_t*>(env);
  o.flags = CREATE_UNICODE_ENVIRONMENT;
  Json::Value info = run_info(child(L"argv"), o);
  EXPECT_EQ(info["cwd"].asString(), "C:\\Windows\\Temp");
  EXPECT_EQ(info["var"].asString(), "from parent");
  EXPECT_EQ(info["session"].asUInt(), 0u);  // the test runs as a process started from outside
  EXPECT_EQ(info["user"].asString(), "S-1-5-18");
  EXPECT_FALSE(info["wow64"].asBool());

  // Without them: the parent's folder and environment block.
  SetEnvironmentVariableW(L"KQ_TEST_VAR", L"inherited");
  info = run_info(L"\"" + std::wstring(kChild32) + L"\" argv");
  EXPECT_EQ(info["var"].asString(), "inherited");
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  EXPECT_EQ(from_utf8(info["cwd"].asString()), std::wstring(cwd, n));
  EXPECT_TRUE(info["wow64"].asBool());
  SetEnvironmentVariableW(L"KQ_TEST_VAR", nullptr);
}

TEST_F(ProcessTest, FullExitCodesReachEveryObserver) {
  // The parent sees the code given to ExitProcess and the one main returns.
  Child c = start(child(L"exit DEADBEEF"));
  EXPECT_EQ(finish(c), 0xDEADBEEFu);
  close(c);
  c = start(child(L"return 300"));
  EXPECT_EQ(finish(c), 300u);
  close(c);

  // A process that is not its parent sees it too: the child starts a grandchild that
  // ends when its stdin does.
  Options o;
  o.stdin_pipe = true;
  c = start(child(L"spawn exit-after-stdin C0FFEE01"), o);
  DWORD grandchild = std::stoul(read_line(c.out));
  EXPECT_EQ(finish(c), 0u);
  HANDLE g = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild);
  ASSERT_NE(g, nullptr) << GetLastError();
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(g, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  CloseHandle(c.in);
  c.in = nullptr;
  EXPECT_EQ(WaitForSingleObject(g, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(g, &code));
  EXPECT_EQ(code, 0xC0FFEE01u);
  // The machine keeps it too.
  auto rows = machine::list_processes();
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](auto& r) { return r.pid == grandchild; }));
  CloseHandle(g);
  close(c);
}

TEST_F(ProcessTest, TerminateRecordsTheCode) {
  Options o;
  o.stdin_pipe = true;
  Child c = start(child(L"wait-stdin"), o);
  EXPECT_TRUE(TerminateProcess(c.process, 0x1234));
  EXPECT_EQ(finish(c), 0x1234u);
  EXPECT_FALSE(TerminateProcess(c.process, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  close(c);
}

TEST_F(ProcessTest, SuspendedChildWaitsForResume) {
  Options o;
  o.flags = CREATE_SUSPENDED;
  Child c = start(child(L"print 5"), o);
  EXPECT_EQ(WaitForSingleObject(c.process, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD avail = 99;
  EXPECT_TRUE(PeekNamedPipe(c.out, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  EXPECT_EQ(SuspendThread(c.thread), 1u);
  EXPECT_EQ(ResumeThread(c.thread), 2u);
  EXPECT_EQ(ResumeThread(c.thread), 1u);
  EXPECT_EQ(read_all(c.out), "xxxxx");
  EXPECT_EQ(finish(c), 0u);
  EXPECT_EQ(WaitForSingleObject(c.thread, 0), WAIT_OBJECT_0);  // its thread ended with it
  EXPECT_EQ(ResumeThread(c.thread), 0u);
  close(c);

  // One that is terminated before it ran.
  c = start(child(L"print 5"), o);
  EXPECT_TRUE(TerminateProcess(c.process, 7));
  EXPECT_EQ(finish(c), 7u);
  EXPECT_EQ(read_all(c.out), "");
  close(c);
}

TEST_F(ProcessTest, PipesCarryLotsOfOutputBothWays) {
  Child c = start(child(L"print 1000000"));
  EXPECT_EQ(read_all(c.out).size(), 1000000u);
  EXPECT_EQ(finish(c), 0u);
  close(c);

  Options o;
  o.stdin_pipe = true;
  c = start(child(L"echo"), o);
  std::string data(200000, 'q');
  DWORD n = 0;
  std::thread writer([&] {
    EXPECT_TRUE(WriteFile(c.in, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    CloseHandle(c.in);
  });
  EXPECT_EQ(read_all(c.out), data);
  writer.join();
  c.in = nullptr;
  EXPECT_EQ(finish(c), 0u);
  close(c);
}

TEST_F(ProcessTest, PipeEnds) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0, avail = 0;
  ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
  char buf[8] = {};
  EXPECT_TRUE(PeekNamedPipe(r, buf, 3, &n, &avail, nullptr));
  EXPECT_EQ(std::string(buf, n), "hel");
  EXPECT_EQ(avail, 5u);
  EXPECT_TRUE(ReadFile(r, buf, 8, &n, nullptr));  // peeked bytes are still there
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(GetFileType(r), static_cast<DWORD>(FILE_TYPE_PIPE));
  CloseHandle(w);
  EXPECT_FALSE(ReadFile(r, buf, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);

  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(w);
}

TEST_F(ProcessTest, ProcessTableAndOpenProcess) {
  // This process registered itself when it first used the machine.
  auto self = machine::find_process(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->user_sid, L"S-1-5-18");
  EXPECT_EQ(self->session, 0u);

  Options o;
  o.stdin_pipe = true;
  Child c = start(child(L"wait-stdin x"), o);
  auto row = machine::find_process(c.pid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->image, kChild);
  EXPECT_EQ(row->command_line, child(L"wait-stdin x"));
  EXPECT_EQ(row->parent_pid, getpid());
  EXPECT_EQ(row->user_sid, L"S-1-5-18");
  EXPECT_FALSE(row->ended);
  DWORD session = 99;
  EXPECT_TRUE(ProcessIdToSessionId(c.pid, &session));
  EXPECT_EQ(session, 0u);

  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, c.pid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessId(h), c.pid);
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  EXPECT_TRUE(QueryFullProcessImageNameW(h, 0, image, &size));
  EXPECT_EQ(std::wstring(image, size), kChild);
  EXPECT_FALSE(TerminateProcess(h, 1));  // not asked for
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Both handles name one process (so waiting for both at once is refused, as on Windows).
  CloseHandle(c.in);
  c.in = nullptr;
  HANDLE both[2] = {h, c.process};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c.process, 0), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_TRUE(machine::find_process(machine::db(), c.pid, row->start)->ended);
  close(c);

  for (DWORD pid : {DWORD(0), DWORD(0x7FFFFFF0)}) {
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
  HANDLE me = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(me, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  CloseHandle(me);
}

TEST_F(ProcessTest, MappedFileNameIsTheDevicePath) {
  wchar_t name[MAX_PATH];
  DWORD n = K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<LPVOID>(GetModuleHandleW(nullptr)), name,
                                  MAX_PATH);
  wchar_t dos[MAX_PATH];
  DWORD m = GetModuleFileNameW(nullptr, dos, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::wstring(name, n), L"\\Device\\HarddiskVolume3" + std::wstring(dos + 2, m - 2));
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), nullptr, name, MAX_PATH), 0u);
  // Too small: truncated.
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<LPVOID>(GetModuleHandleW(nullptr)), name, 8),
            8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
}  // namespace kq::testing
