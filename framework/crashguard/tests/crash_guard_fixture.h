// The crash guard's tests: a fresh machine, a dump folder, and the dumps found there as
// `kqmachine dump` reads them.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crashguard/crash_guard_module.h"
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

inline bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace crashguard_test
