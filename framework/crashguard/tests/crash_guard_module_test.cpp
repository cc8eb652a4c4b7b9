#include "crashguard/crash_guard_module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "exceptions/structured_exceptions.h"
#include "kq/testing/machine_test.h"

namespace {

namespace fs = std::filesystem;
using tyk::crashguard::CrashGuardModule;

const std::wstring kFolder = L"C:\\ProgramData\\Dumps";

std::wstring marker() {
  wchar_t buffer[32] = {};
  const std::wstring name = L"CrashHandlerInstalled-" + std::to_wstring(GetCurrentProcessId());
  return GetEnvironmentVariableW(name.c_str(), buffer, 32) ? buffer : L"";
}

class CrashGuard : public kq::testing::MachineTest {
 protected:
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(kFolder), ec)) found.push_back(entry.path());
    return found;
  }
};

TEST_F(CrashGuard, InstallAnswersAndUninstall) {
  CrashGuardModule guard;
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kNoDumpFolder);
  EXPECT_FALSE(guard.IsInstalled());
  EXPECT_EQ(marker(), L"");
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kInstalledInternal);
  const HMODULE own = GetModuleHandleW(nullptr);
  EXPECT_EQ(marker(), std::to_wstring(reinterpret_cast<uintptr_t>(own)));
  EXPECT_EQ(GetErrorMode(), 0x8003u);
  EXPECT_EQ(guard.Install(kFolder, 0x3EF, 3), tyk::crashguard::kAlreadyInstalled);
  EXPECT_EQ(guard.SetFullDumpFraction(0), 256);
  // Two installations: the first uninstall only lowers the count.
  EXPECT_TRUE(guard.Uninstall());
  EXPECT_TRUE(guard.IsInstalled());
  EXPECT_TRUE(guard.Uninstall());
  EXPECT_FALSE(guard.IsInstalled());
  EXPECT_EQ(marker(), L"");
  EXPECT_EQ(GetErrorMode(), 0u);
}

TEST_F(CrashGuard, SelfDumpRequestsWriteManualDumpsUpToTheLimit) {
  CrashGuardModule guard;
  ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
  ASSERT_EQ(guard.Install(kFolder, 0x100, 3), tyk::crashguard::kInstalledInternal);
  std::unique_ptr<tyk::crashguard::CrashGuardCallback> callback;
  {
    const std::shared_ptr<tyk::crashguard::ICrashGuardModule> saved = tyk::crashguard::g_crashGuardModule;
    tyk::crashguard::g_crashGuardModule = std::shared_ptr<tyk::crashguard::ICrashGuardModule>(
        &guard, [](tyk::crashguard::ICrashGuardModule*) {});
    int after_dump = 0;
    callback = guard.AddCallback([&] { ++after_dump; });
    tyk::exceptions::raise_self_dump(1, "Self dump SVC control");
    // The same context again is dumped once and spends nothing of the limit.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = tyk::crashguard::kSelfDumpCode;
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    for (ULONG_PTR place : {1, 1, 2, 3}) {
      context.Rip = place;
      EXPECT_EQ(tyk::crashguard::VectoredExceptionHandler(&pointers), EXCEPTION_CONTINUE_SEARCH);
    }
    EXPECT_EQ(after_dump, 3);
    callback.reset();
    tyk::crashguard::g_crashGuardModule = saved;
  }
  const auto files = dumps();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    EXPECT_EQ(name.substr(0, 3), "unp");
    EXPECT_EQ(name.substr(name.size() - 13), "i-manual.mdmp");
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  }
  EXPECT_TRUE(guard.Uninstall());
}

}  // namespace
