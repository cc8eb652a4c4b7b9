// Manual dumps, dumps by the external dumper's one-shot run, and kernel dumps.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <kq_lrpc.h>
#include <windows.h>

#include <atomic>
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
const std::wstring kProgramFolder = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest";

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
  const std::wstring dumper = kProgramFolder + L"\\zeDump.exe";
  std::wstring line = L"\"" + dumper + L"\" --serve";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION serving{};
  ASSERT_TRUE(CreateProcessW(dumper.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &serving));
  ASSERT_TRUE(eventually([] { return fs::exists(kq::lrpc::socket_path(L"[zentuZeDumper32]")); }));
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
  TerminateProcess(serving.hProcess, 0);
  WaitForSingleObject(serving.hProcess, 20000);
  CloseHandle(serving.hProcess);
  CloseHandle(serving.hThread);
  SetUnhandledExceptionFilter(before);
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
