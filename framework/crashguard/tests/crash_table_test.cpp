// Every way a process crashes leaves one dump that a minidump reader opens: one real
// child per row, the guard installed as the service installs it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "crash_guard_fixture.h"

namespace {

using namespace crashguard_test;

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

using CrashTable = CrashChild;

TEST_F(CrashTable, EveryCrashLeavesOneDumpThatAMinidumpReaderOpens) {
  const struct Row {
    const wchar_t* mode;
    DWORD code;            // the exception of the dump, and the process's exit code
    const char* function;  // where the dump's faulting thread stands
    bool on_worker;        // the crash happens on a thread of its own
  } rows[] = {
      {L"null-write", 0xC0000005, "kq_crash_null_write", false},
      {L"null-write-thread", 0xC0000005, "kq_crash_null_write", true},
      {L"overflow", 0xC00000FD, "kq_crash_overflow", false},
      {L"overflow-create-thread", 0xC00000FD, "kq_crash_overflow", true},
      {L"overflow-std-thread", 0xC00000FD, "kq_crash_overflow", true},
      {L"throw", 0xE06D7363, "kq_crash_throw", false},
      {L"throw-thread", 0xE06D7363, "kq_crash_throw", true},
      {L"divide", 0xC0000094, "kq_crash_divide", false},
      // The dump of the null write is done before its callback crashes too.
      {L"callback-crash", 0xC0000005, "kq_crash_null_write", false},
  };
  for (const Row& row : rows) {
    const std::string mode(row.mode, row.mode + std::wcslen(row.mode));
    SCOPED_TRACE(mode);
    const std::wstring folder = L"C:\\ProgramData\\crash-" + std::wstring(row.mode);
    // A service account's process ends with the code, as its filter terminates it.
    EXPECT_EQ(run_child(folder, row.mode, false), row.code);
    const auto files = dumps(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(ends_with(files[0].name, "i-unhandled.mdmp")) << files[0].name;
    EXPECT_EQ(files[0].exception, hex(row.code));
    EXPECT_EQ(files[0].comment, "Dumped by CrashHandler");
    // The crashing thread, the two idle ones and the guard's watcher at least.
    expect_readable(host(folder) + "/" + files[0].name, row.code, row.function, row.on_worker ? 5u : 4u);
  }
}

}  // namespace
