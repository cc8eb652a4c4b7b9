#include "crashguard/crash_guard_module.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wtsapi32.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/exceptions.h"
#include "exceptions/structured_exceptions.h"
#include "crash_guard_fixture.h"
#include "kq/testing/machine_test.h"

namespace {

using namespace crashguard_test;

TEST_F(CrashGuard, InstallAnswersHoldTheFilterAndUninstallRestores) {
  CrashGuardModule guard;
  const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(some_filter);
  // A missing folder fails, and a retry once it exists installs.
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kNoDumpFolder);
  EXPECT_FALSE(guard.IsInstalled());
  EXPECT_EQ(marker(), L"");
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kInstalledInternal);
  EXPECT_EQ(marker(), std::to_wstring(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
  EXPECT_EQ(GetErrorMode(), 0x8003u);
  // Nobody replaces the guard's filter now.
  const auto* entry = reinterpret_cast<const BYTE*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::vector<BYTE>(entry, entry + 5), (std::vector<BYTE>{0x31, 0xC0, 0xC2, 0x04, 0x00}));
  EXPECT_EQ(SetUnhandledExceptionFilter(other_filter), nullptr);
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kAlreadyInstalled);
  EXPECT_EQ(guard.SetFullDumpFraction(0), 256);
  EXPECT_EQ(guard.SetFullDumpFraction(256), 0);
  // Two installations: the first uninstall only lowers the count.
  EXPECT_TRUE(guard.Uninstall());
  EXPECT_TRUE(guard.IsInstalled());
  EXPECT_TRUE(guard.Uninstall());
  EXPECT_FALSE(guard.IsInstalled());
  EXPECT_EQ(marker(), L"");
  EXPECT_EQ(GetErrorMode(), 0u);
  EXPECT_FALSE(guard.Uninstall());
  // The entry is whole again, and the filter set before the guard is back.
  EXPECT_NE(entry[0], 0x31);
  EXPECT_EQ(SetUnhandledExceptionFilter(other_filter), some_filter);
  SetUnhandledExceptionFilter(before);
}

TEST_F(CrashGuard, SelfDumpRequestsAreDumpedOnceEachUpToTheLimit) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 3), tyk::crashguard::kInstalledInternal);
  guard.SetFullDumpFraction(0);
  make_process_guard(guard);
  int after_dump = 0;
  auto callback = guard.AddCallback([&] { ++after_dump; });
  // The service control's request: full memory whatever the fraction.
  tyk::exceptions::raise_self_dump(1, "Self dump SVC control");
  ASSERT_EQ(dumps().size(), 1u);
  const DumpFacts first = dumps()[0];
  EXPECT_TRUE(first.name.rfind("unp", 0) == 0 && ends_with(first.name, "i-manual.mdmp")) << first.name;
  EXPECT_EQ(first.exception, "0x60AA0005");
  EXPECT_EQ(first.comment,
            "Dumped by CrashHandler\\r\\nCause: VectoredExceptionHandler - Cause: Self dump SVC control");
  EXPECT_EQ(first.type, 0xC1966ul);

  // The same exception seen twice is dumped once and spends one dump.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = tyk::crashguard::kSelfDumpCode;
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  context.Rip = 1;
  tyk::crashguard::VectoredExceptionHandler(&pointers);
  tyk::crashguard::VectoredExceptionHandler(&pointers);
  EXPECT_EQ(after_dump, 2);
  // Two more requests on two threads: the first one dumped is the last the limit allows.
  std::thread init([] { tyk::exceptions::raise_self_dump(0, "SVC init timeout"); });
  std::thread shutdown([] { tyk::exceptions::raise_self_dump(0, "SVC shutdown timeout"); });
  init.join();
  shutdown.join();
  EXPECT_EQ(after_dump, 3);
  callback.reset();
  const auto files = dumps();
  ASSERT_EQ(files.size(), 3u);
  int timeouts = 0;
  for (const auto& dump : files) {
    EXPECT_TRUE(ends_with(dump.name, "i-manual.mdmp")) << dump.name;
    EXPECT_EQ(dump.type & 0x2, dump.exception == "0x60AA0005" ? 0x2ul : 0ul) << dump.name;
    timeouts += dump.comment.find(" - Cause: SVC ") != std::string::npos;
  }
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(guard.Uninstall());
}

TEST_F(CrashGuard, AFatalThrowIsDumpedAndUnwindsAnErrorIsNot) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, tyk::crashguard::kInstallVectored, 3), tyk::crashguard::kInstalledInternal);
  make_process_guard(guard);
  bool caught = false;
  try {
    throw tyk::exceptions::error(5, "recoverable");
  } catch (const tyk::exceptions::error&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_TRUE(dumps().empty());
  caught = false;
  try {
    throw tyk::exceptions::fatal(5, "broken");
  } catch (const tyk::exceptions::fatal& e) {
    caught = std::string(e.what()).find("broken") != std::string::npos;
  }
  EXPECT_TRUE(caught);
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(ends_with(files[0].name, "i-manual.mdmp")) << files[0].name;
  EXPECT_EQ(files[0].exception, "0xE06D7363");
  EXPECT_EQ(files[0].comment, "Dumped by CrashHandler\\r\\nCause: VectoredExceptionHandler");
  EXPECT_TRUE(guard.Uninstall());
}

TEST_F(CrashGuard, TheFractionDecidesFullMemoryUnlessForced) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, 0, 3), tyk::crashguard::kInstalledInternal);
  const struct {
    int32_t fraction;
    unsigned long type;
  } cases[] = {{0, 0xC1964}, {1, 0xC1966}};
  for (const auto& c : cases) {
    guard.SetFullDumpFraction(c.fraction);
    const std::wstring name = L"fraction" + std::to_wstring(c.fraction) + L".mdmp";
    EXPECT_EQ(guard.WriteManualDump(nullptr, name.c_str(), nullptr), tyk::crashguard::kDumpWritten);
  }
  for (const auto& dump : dumps()) {
    EXPECT_EQ(dump.exception, "none");
    EXPECT_EQ(dump.comment, "Dumped by CrashHandler\\r\\nCause: Manual dump");
    EXPECT_EQ(dump.type, dump.name == "fraction0.mdmp" ? 0xC1964ul : 0xC1966ul) << dump.name;
  }
  EXPECT_EQ(dumps().size(), 2u);
  std::string output;
  ASSERT_EQ(run_tool("kqmachine security 'C:\\ProgramData\\Dumps\\fraction1.mdmp'", &output), 0);
  // Only SYSTEM and Administrators, nothing inherited from the folder.
  EXPECT_TRUE(output.ends_with("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)\n")) << output;
  EXPECT_TRUE(guard.Uninstall());
}

// dbghelp refuses every type that keeps full memory: the third attempt, without the
// optional streams and memory, succeeds.
class CrashGuardFailingTypes : public CrashGuard {
  Json::Value image_overrides() const override { return json(R"({"dbghelp": {"fail_types": [2]}})"); }
};

TEST_F(CrashGuardFailingTypes, TheThirdAttemptDropsTheOptionalParts) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, 0, 3), tyk::crashguard::kInstalledInternal);
  guard.SetFullDumpFraction(1);
  EXPECT_EQ(guard.WriteManualDump(nullptr, L"third.mdmp", nullptr), tyk::crashguard::kDumpWritten);
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].type, 0xC1966ul & ~0xC1800ul & ~0x162ul);
  EXPECT_TRUE(guard.Uninstall());
}

class CrashGuardFailingDbghelp : public CrashGuard {
  Json::Value image_overrides() const override { return json(R"({"dbghelp": {"fail_types": [0]}})"); }
};

TEST_F(CrashGuardFailingDbghelp, ThreeFailedAttemptsLeaveNoFile) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, 0, 3), tyk::crashguard::kInstalledInternal);
  int after_dump = 0;
  auto callback = guard.AddCallback([&] { ++after_dump; });
  EXPECT_EQ(guard.WriteManualDump(nullptr, nullptr, L"Cause: test"), tyk::crashguard::kDumpAttemptsFailed);
  EXPECT_EQ(after_dump, 1);
  EXPECT_TRUE(dumps().empty());
  EXPECT_TRUE(guard.Uninstall());
}

class CrashGuardWithoutWriter : public CrashGuard {
  Json::Value image_overrides() const override {
    return json(R"({"os": {"leave_out": ["dbghelp.dll!MiniDumpWriteDump"]}})");
  }
};

TEST_F(CrashGuardWithoutWriter, InstallThrowsTheBindingFailure) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  try {
    guard.Install(kFolder, 0x3EF, 3);
    ADD_FAILURE() << "installed without MiniDumpWriteDump";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 127u);
    EXPECT_NE(std::string(e.what()).find("Failed to bind with dbghelp!MiniDumpWriteDump"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(marker(), L"");
}

// A process that writes through a null pointer under the guard's filter.
using CrashGuardUnhandled = CrashChild;

TEST_F(CrashGuardUnhandled, TheFaultIsDumpedOnceAndEndsTheProcessWithItsCode) {
  const struct {
    const wchar_t* folder;
    const wchar_t* mode;
    bool as_user;
  } cases[] = {
      {L"C:\\ProgramData\\Service", L"fault", false},
      {L"C:\\ProgramData\\User", L"fault", true},
      {L"C:\\ProgramData\\Twice", L"fault-twice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(run_child(c.folder, c.mode, c.as_user), 0xC0000005u);
    const auto files = dumps(c.folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(ends_with(files[0].name, "i-unhandled.mdmp")) << files[0].name;
    EXPECT_EQ(files[0].exception, "0xC0000005");
    EXPECT_EQ(files[0].comment, "Dumped by CrashHandler");
  }
}

}  // namespace
