// Manual dumps, dumps by the external dumper's one-shot run, and kernel dumps.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <kq_lrpc.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "crash_guard_fixture.h"
#include "crashguard/crash_guard_module.h"
#include "exceptions/exceptions.h"
#include "exceptions/structured_exceptions.h"
#include "kq/machine/machine.h"
#include "kq/testing/eventually.h"
#include "utils/privilege_token.h"

namespace {

using namespace crashguard_test;
using kq::testing::eventually;

TEST_F(CrashGuard, AManualDumpNeedsNoInstallationAndSpendsNoDump) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  guard.SetDumpFolder(kFolder);
  EXPECT_EQ(guard.WriteManualDump(nullptr, nullptr, L"abc"), tyk::crashguard::kDumpWritten);
  auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].name.rfind("unp", 0) == 0 && ends_with(files[0].name, "i-manual.mdmp")) << files[0].name;
  EXPECT_EQ(files[0].comment, "Dumped by CrashHandler\\r\\nCause: Manual dump - abc");

  // With a limit of one, manual dumps leave the one automatic dump there.
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 1), tyk::crashguard::kInstalledInternal);
  make_process_guard(guard);
  EXPECT_EQ(guard.WriteManualDump(nullptr, L"plain.mdmp", nullptr), tyk::crashguard::kDumpWritten);
  tyk::exceptions::raise_self_dump(0, "SVC init timeout");
  files = dumps();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& dump : files) {
    if (dump.name == "plain.mdmp") {
      EXPECT_EQ(dump.comment, "Dumped by CrashHandler\\r\\nCause: Manual dump");
    } else if (dump.exception == "0x60AA0004") {
      EXPECT_TRUE(ends_with(dump.name, "i-manual.mdmp")) << dump.name;
    }
  }
  EXPECT_TRUE(guard.Uninstall());
}

// The test program lies in the product's folder with the dumper beside it.
class CrashGuardWithDumper : public CrashGuard {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [
      {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_crashguard_tests.exe",
       "target": "framework_crashguard_tests"},
      {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.exe", "target": "zedump"}]})");
  }

  std::string dumper_log() const { return file_content(kProgramFolder + L"\\zeDump.log"); }
  // The dumper's one-shot runs so far.
  size_t dumper_runs() const {
    const std::string log = "\n" + dumper_log();
    size_t runs = 0;
    for (size_t at = log.find("\ndump "); at != std::string::npos; at = log.find("\ndump ", at + 1)) ++runs;
    return runs;
  }
  void control_dumper(const std::string& settings) const { write_file(kProgramFolder + L"\\zeDump.ini", settings); }
};

TEST_F(CrashGuardWithDumper, TheDumperWritesDumpsWithTheCommentItCanTake) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  // Found beside the executable.
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 3), tyk::crashguard::kInstalledExternal);
  guard.SetFullDumpFraction(0);
  const std::wstring longest(2048 - 21, L'x');  // with "Cause: Manual dump - ", the most the dumper takes
  const struct {
    const wchar_t* name;
    std::wstring comment;
    std::string arrives;
  } cases[] = {
      {L"plain.mdmp", L"abc", "Cause: Manual dump - abc"},
      {L"quote.mdmp", L"say \"hi\"", "Comment contained illegal characters and was removed."},
      {L"backslash.mdmp", L"C:\\folder\\", "Comment contained illegal characters and was removed."},
      {L"longest.mdmp", longest, "Cause: Manual dump - " + std::string(longest.size(), 'x')},
      {L"too_long.mdmp", longest + L"x", "Comment exceeded maximum size and was removed."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard.WriteManualDumpExternal(nullptr, c.name, c.comment.c_str(), nullptr),
              tyk::crashguard::kDumpWritten);
  for (const auto& dump : dumps()) {
    for (const auto& c : cases) {
      if (dump.name == std::string(c.name, c.name + std::wcslen(c.name))) {
        EXPECT_EQ(dump.comment, c.arrives) << dump.name;
      }
    }
  }
  EXPECT_EQ(dumps().size(), std::size(cases));
  // The dumper's files are the machine owner's alone as well.
  struct stat st {};
  ASSERT_EQ(stat(host(kFolder + L"\\plain.mdmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The command line the dumper got for the first.
  const std::string pid = std::to_string(GetCurrentProcessId()), thread = std::to_string(GetCurrentThreadId());
  const std::string first = "dump \"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.exe\" --pid " + pid +
                            " --exception_ptr ";
  const std::string log = dumper_log();
  ASSERT_EQ(log.rfind(first, 0), 0u) << log;
  const std::string rest = " --thread_id " + thread +
                           " --dump_level 0 --handle_data 1 --dump_file \"C:\\ProgramData\\Dumps\\plain.mdmp\" "
                           "--comment \"Cause: Manual dump - abc\"\n";
  EXPECT_NE(log.find(rest), std::string::npos) << log;

  // A dumper folder without its final backslash, and a self-dump request, which the
  // dumper writes with full memory and the "x" name.
  make_process_guard(guard);
  EXPECT_EQ(guard.WriteManualDumpExternal(nullptr, L"folder.mdmp", nullptr, kProgramFolder.c_str()),
            tyk::crashguard::kDumpWritten);
  tyk::exceptions::raise_self_dump(1, "Self dump SVC control");
  int self_dumps = 0;
  for (const auto& dump : dumps()) {
    if (dump.name == "folder.mdmp") {
      EXPECT_EQ(dump.comment, "Cause: Manual dump");
    }
    if (!ends_with(dump.name, "x-manual.mdmp")) continue;
    ++self_dumps;
    EXPECT_EQ(dump.comment, "Cause: VectoredExceptionHandler - Cause: Self dump SVC control");
    EXPECT_EQ(dump.type & 0x2, 0x2ul);
  }
  EXPECT_EQ(self_dumps, 1);
  EXPECT_TRUE(guard.Uninstall());
}

// Dumps hold process memory: nobody but the machine's owner may open one, not even in the
// moment it is created. Another host user would open it as soon as it appears: each new
// dump is opened the moment its creation is announced, and its mode read from that
// descriptor; in-process and by the dumper's one-shot run, 50 times each.
TEST_F(CrashGuardWithDumper, ADumpIsTheOwnersAloneFromItsFirstByte) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 3), tyk::crashguard::kInstalledExternal);
  guard.SetFullDumpFraction(0);
  const std::string folder = host(kFolder);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<std::string, unsigned> modes;
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (!done) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (!event->len) continue;
        const int fd = open((folder + "/" + event->name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        const bool seen = fd >= 0 && fstat(fd, &st) == 0;
        if (fd >= 0) close(fd);
        std::lock_guard lock(mu);
        modes[event->name] = seen ? st.st_mode & 0777 : 01000;
      }
    }
  });
  for (int i = 0; i < 50; ++i) {
    const std::wstring number = std::to_wstring(i);
    EXPECT_EQ(guard.WriteManualDump(nullptr, (L"in-process-" + number + L".mdmp").c_str(), nullptr),
              tyk::crashguard::kDumpWritten);
    EXPECT_EQ(guard.WriteManualDumpExternal(nullptr, (L"dumper-" + number + L".mdmp").c_str(), nullptr, nullptr),
              tyk::crashguard::kDumpWritten);
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return modes.size() >= 100;
  }));
  done = true;
  watcher.join();
  close(watch);
  std::lock_guard lock(mu);
  EXPECT_EQ(modes.size(), 100u);
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;
  EXPECT_TRUE(guard.Uninstall());
}

TEST_F(CrashGuardWithDumper, AFailingMissingOrHangingDumperLeavesTheDumpInProcess) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 3), tyk::crashguard::kInstalledExternal);
  make_process_guard(guard);
  int after_dump = 0;
  auto callback = guard.AddCallback([&] { ++after_dump; });

  // The dumper's own failure is the answer; the automatic dump then goes in-process.
  control_dumper("exit_code=5\n");
  EXPECT_EQ(guard.WriteManualDumpExternal(nullptr, L"failed.mdmp", nullptr, nullptr), 5);
  EXPECT_EQ(after_dump, 1);
  tyk::exceptions::raise_self_dump(0, "first");
  EXPECT_EQ(after_dump, 3);
  ASSERT_EQ(dumps().size(), 1u);
  EXPECT_TRUE(ends_with(dumps()[0].name, "i-manual.mdmp")) << dumps()[0].name;

  // No program in the folder given: not started, no callback for the attempt.
  EXPECT_EQ(guard.WriteManualDumpExternal(nullptr, L"missing.mdmp", nullptr, L"C:\\ProgramData"),
            tyk::crashguard::kDumperFailed);
  EXPECT_EQ(after_dump, 3);

  // A dumper that never finishes is ended at the bound (two minutes of the test clock,
  // moved on until the waiting thread has seen them).
  control_dumper("hang=1\n");
  std::atomic<bool> done{false};
  std::thread request([&] {
    tyk::exceptions::raise_self_dump(0, "second");
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return dumper_runs() == 3; })) << dumper_log();
  EXPECT_TRUE(eventually([&] {
    if (!done) kq_clock_advance(120000);
    return done.load();
  }));
  request.join();
  EXPECT_EQ(dumps().size(), 2u);
  callback.reset();
  EXPECT_TRUE(guard.Uninstall());
}

TEST_F(CrashGuardWithDumper, AListeningDumperIsAttachedUntilUninstall) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe");
  ASSERT_TRUE(eventually(ServingDumper::listening));
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(some_filter);
  ASSERT_EQ(guard.Install(kFolder, 0x321, 3), tyk::crashguard::kInstalledExternal);
  make_process_guard(guard);
  const std::string pid = std::to_string(GetCurrentProcessId());
  EXPECT_EQ(dumper_log().rfind("register " + pid + " C:\\ProgramData\\Dumps first_chance=0 full_memory=", 0), 0u)
      << dumper_log();
  // The dumper is the process's debugger now, one the process itself does not see. The
  // guard's filter stands behind it, for when the dumper cannot be reached.
  BOOL debugged = FALSE;
  EXPECT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &debugged));
  EXPECT_TRUE(debugged);
  EXPECT_FALSE(IsDebuggerPresent());
  EXPECT_EQ(SetUnhandledExceptionFilter(other_filter), nullptr);
  // A self-dump request goes to the dumper only, which writes it into the folder the
  // process registered, with the request's cause.
  tyk::exceptions::raise_self_dump(1, "Self dump SVC control");
  EXPECT_NE(dumper_log().find("exception " + pid + " 0x60AA0005\n"), std::string::npos) << dumper_log();
  const auto written = dumps();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(ends_with(written[0].name, "x-manual.mdmp")) << written[0].name;
  EXPECT_EQ(written[0].exception, "0x60AA0005");
  EXPECT_EQ(written[0].comment, "Cause: zeDump - Cause: Self dump SVC control");
  EXPECT_EQ(written[0].type & 0x2, 0x2ul);
  EXPECT_NE(dumper_log().find("wrote " + pid + " C:\\ProgramData\\Dumps\\" + written[0].name + "\n"),
            std::string::npos)
      << dumper_log();
  // Leaving, the process tells the dumper.
  EXPECT_TRUE(guard.Uninstall());
  EXPECT_NE(dumper_log().find("exception " + pid + " 0x60AA0003\nunregister " + pid + "\n"), std::string::npos)
      << dumper_log();
  EXPECT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &debugged));
  EXPECT_FALSE(debugged);
  serving.end();
  SetUnhandledExceptionFilter(before);
}

// A registration as a peer may send it: the folder's unit count as the peer states it,
// then what the frame really holds.
long register_raw(uint32_t units, const std::u16string& folder, long* result) {
  static const UUID kInterface = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};
  std::string arguments(reinterpret_cast<const char*>(&units), sizeof units);
  arguments.append(reinterpret_cast<const char*>(folder.data()), folder.size() * 2);
  arguments.append("\0\1\1\0", 4);
  RPC_BINDING_HANDLE binding = nullptr;
  // The endpoint itself is "[zentuZeDumper32]", brackets and all.
  wchar_t text[] = L"ncalrpc:[[zentuZeDumper32]]";
  if (RpcBindingFromStringBindingW(reinterpret_cast<RPC_WSTR>(text), &binding) != RPC_S_OK) return -1;
  const long status = kq_lrpc_call(binding, &kInterface, 1, 0, 0, arguments.data(),
                                   static_cast<ULONG>(arguments.size()), result);
  RpcBindingFree(&binding);
  return status;
}

// The count a peer states is held against the frame's real size: one unit more than the
// frame holds is refused, and so is a count whose byte size passes 32 bits; the dumper
// serves on.
TEST_F(CrashGuardWithDumper, ARegistrationLongerThanItsFrameIsRefusedAndTheDumperServesOn) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe", L"--status 5");
  ASSERT_TRUE(eventually(ServingDumper::listening));
  const std::u16string folder(u"C:\\D\0", 5);  // five units, the terminator included
  const struct {
    uint32_t units;
    long answer;  // 5 (--status): taken; RPC_S_CALL_FAILED: refused
  } cases[] = {{5, 5}, {6, RPC_S_CALL_FAILED}, {0, RPC_S_CALL_FAILED}, {0x80000000u, RPC_S_CALL_FAILED},
               {0xFFFFFFFFu, RPC_S_CALL_FAILED}, {5, 5}};
  for (const auto& c : cases) {
    long result = 0;
    EXPECT_EQ(register_raw(c.units, folder, &result), RPC_S_OK) << c.units;
    EXPECT_EQ(result, c.answer) << c.units;
  }
  EXPECT_EQ(dumper_log(), "register " + std::to_string(GetCurrentProcessId()) +
                              " C:\\D first_chance=0 full_memory=0\nregister " +
                              std::to_string(GetCurrentProcessId()) + " C:\\D first_chance=0 full_memory=0\n");
}

// A peer that connects and sends nothing holds up no other peer, and is dropped at its
// deadline.
TEST_F(CrashGuardWithDumper, APeerThatSendsNothingHoldsUpNobody) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe", L"--status 5");
  ASSERT_TRUE(eventually(ServingDumper::listening));
  const int staller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, ServingDumper::socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(staller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::atomic<bool> done{false};
  long result = -1;
  std::thread other([&] {
    const std::u16string folder(u"C:\\D\0", 5);
    register_raw(5, folder, &result);
    done = true;
  });
  const bool answered = eventually([&] { return done.load(); }, std::chrono::seconds(20));
  // The staller is still connected: the registration did not wait for its deadline.
  char byte = 0;
  const ssize_t read = ::recv(staller, &byte, 1, MSG_DONTWAIT);
  EXPECT_TRUE(answered);
  EXPECT_EQ(result, 5);
  EXPECT_TRUE(read < 0 && errno == EAGAIN) << read;
  // Then the dumper lets it go.
  EXPECT_TRUE(eventually([&] { return ::recv(staller, &byte, 1, 0) == 0; }, std::chrono::seconds(20)));
  ::close(staller);
  // A dumper that failed this test must not hold the other peer for its whole time-out.
  serving.end();
  other.join();
}

// A processor fault of a registered process goes to the dumper first, which writes the
// dump with the cause; the guard writes none.
TEST_F(CrashChildWithDumper, TheDumperWritesTheDumpOfARegisteredProcessThatCrashes) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe");
  ASSERT_TRUE(eventually(ServingDumper::listening));
  const std::wstring folder = L"C:\\ProgramData\\crash-registered";
  EXPECT_EQ(run_child(folder, L"null-write", false), 0xC0000005u);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u) << dumper_log();
  EXPECT_TRUE(ends_with(files[0].name, "x-unhandled.mdmp")) << files[0].name;
  EXPECT_EQ(files[0].exception, "0xC0000005");
  EXPECT_EQ(files[0].comment, "Cause: zeDump - Cause: Unhandled exception 0xC0000005");
  const std::string log = dumper_log();
  EXPECT_NE(log.find(" 0xC0000005\nunhandled "), std::string::npos) << log;
  // The dump describes the crashed process, as a minidump reader sees it.
  expect_readable(host(folder) + "/" + files[0].name, 0xC0000005, "kq_crash_null_write", 4);
}

// A dumper that is gone when the process crashes leaves the dump to the guard.
TEST_F(CrashChildWithDumper, WithTheDumperGoneTheGuardWritesTheDump) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe");
  ASSERT_TRUE(eventually(ServingDumper::listening));
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\crash_child_go");
  const std::wstring folder = L"C:\\ProgramData\\crash-orphaned";
  std::wstring line = L"\"C:\\Program Files\\KqTest\\crash_child.exe\" " + folder + L" null-write-on-go";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child));
  ASSERT_TRUE(eventually([&] {
    return dumper_log().find("register " + std::to_string(child.dwProcessId) + " ") != std::string::npos;
  })) << dumper_log();
  serving.end();
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  EXPECT_EQ(code, 0xC0000005u);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(go);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(ends_with(files[0].name, "i-unhandled.mdmp")) << files[0].name;
  EXPECT_EQ(files[0].exception, "0xC0000005");
}

// The dumper beside the crashing program, not listening: the guard starts it for the
// dump, and it reads the exception from the crashed process's memory.
TEST_F(CrashChildWithDumperBeside, TheDumperStartedForACrashDescribesTheCrashedProcess) {
  const std::wstring folder = L"C:\\ProgramData\\crash-beside";
  EXPECT_EQ(run_child(folder, L"null-write", false), 0xC0000005u);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(ends_with(files[0].name, "x-unhandled.mdmp")) << files[0].name;
  EXPECT_EQ(files[0].exception, "0xC0000005");
  expect_readable(host(folder) + "/" + files[0].name, 0xC0000005, "kq_crash_null_write", 4);
}

// Kernel dumps need the debug privilege on the calling thread, and Windows 8.1 or later.
class KernelDump : public CrashGuard {
 protected:
  void SetUp() override {
    CrashGuard::SetUp();
    tyk::systools::open_thread_token_for_privileges(token_);
    tyk::systools::adjust_privilege(token_, true, SE_DEBUG_NAME);
  }
  void TearDown() override {
    tyk::systools::restore_privileges(token_);
    CrashGuard::TearDown();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(kFolder), ec)) names.push_back(entry.path().filename().string());
    return names;
  }
  tyk::systools::privilege_token token_;
};

TEST_F(KernelDump, OneIsWrittenUnlessThereIsOneOrTheKernelFails) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  guard.SetDumpFolder(kFolder);
  EXPECT_EQ(guard.WriteKernelDump(nullptr, false), tyk::crashguard::kDumpWritten);
  const auto written = files();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].rfind("unp", 0) == 0 && ends_with(written[0], "x-kernel-manual.dmp")) << written[0];
  EXPECT_NE(file_content(kFolder + L"\\" + std::wstring(written[0].begin(), written[0].end())), "");
  // Without force a second one is not written; with force it is.
  EXPECT_EQ(guard.WriteKernelDump(nullptr, false), tyk::crashguard::kDumpWritten);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(guard.WriteKernelDump(L"forced.dmp", true), tyk::crashguard::kDumpWritten);
  EXPECT_EQ(files().size(), 2u);

  // A failing kernel call leaves no file.
  kq::machine::set_meta(kq::machine::db(), "fault.NtSystemDebugControl", std::to_string(0xC0000001u));
  EXPECT_EQ(guard.WriteKernelDump(L"failed.dmp", true), tyk::crashguard::kDumpAttemptsFailed);
  kq::machine::set_meta(kq::machine::db(), "fault.NtSystemDebugControl", "0");
  // So does a thread without the debug privilege.
  tyk::systools::adjust_privilege(token_, false, SE_DEBUG_NAME);
  EXPECT_EQ(guard.WriteKernelDump(L"denied.dmp", true), tyk::crashguard::kDumpAttemptsFailed);
  EXPECT_EQ(files().size(), 2u);

  // A file that cannot be created throws, and the next dump is not held up.
  try {
    guard.WriteKernelDump(L"missing\\kernel.dmp", true);
    ADD_FAILURE() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_NE(std::string(e.what()).find("Dump file 'C:\\ProgramData\\Dumps\\missing\\kernel.dmp' could not be "
                                         "created, error code: 3"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(guard.WriteManualDump(nullptr, L"after.mdmp", nullptr), tyk::crashguard::kDumpWritten);
}

// Dumps hold process (and kernel) memory: their files, and the folders the guard makes for
// them, are the machine owner's alone on the host; a folder that was there keeps its own.
TEST_F(KernelDump, DumpsAndTheFoldersMadeForThemAreTheOwnersAlone) {
  CrashGuardModule guard;
  guard.SetDumpFolder(L"C:\\ProgramData\\Dumps\\made\\deeper");
  EXPECT_EQ(guard.WriteManualDump(nullptr, L"manual.mdmp", nullptr), tyk::crashguard::kDumpWritten);
  EXPECT_EQ(guard.WriteKernelDump(L"kernel.dmp", true), tyk::crashguard::kDumpWritten);
  const struct {
    const wchar_t* path;
    unsigned mode;
  } cases[] = {
      {L"C:\\ProgramData", 0755},
      {L"C:\\ProgramData\\Dumps", 0700},
      {L"C:\\ProgramData\\Dumps\\made", 0700},
      {L"C:\\ProgramData\\Dumps\\made\\deeper", 0700},
      {L"C:\\ProgramData\\Dumps\\made\\deeper\\manual.mdmp", 0600},
      {L"C:\\ProgramData\\Dumps\\made\\deeper\\kernel.dmp", 0600},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(host(c.path).c_str(), &st), 0) << host(c.path);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << host(c.path);
  }
}

class KernelDumpOnWindows8 : public KernelDump {
  Json::Value image_overrides() const override { return json(R"({"os": {"major": 6, "minor": 2, "build": 9200}})"); }
};

TEST_F(KernelDumpOnWindows8, IsNotSupported) {
  CrashGuardModule guard;
  guard.SetDumpFolder(kFolder);
  EXPECT_EQ(guard.WriteKernelDump(nullptr, true), tyk::crashguard::kKernelDumpUnsupported);
  EXPECT_TRUE(files().empty());
}

}  // namespace
