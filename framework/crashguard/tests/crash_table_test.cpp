// Every way a process crashes leaves one dump that a minidump reader opens: one real
// child per row, the guard installed as the service installs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "crash_guard_fixture.h"
#include "kq/testing/lldb_core.h"

namespace {

using namespace crashguard_test;

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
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
  const std::string program = bin_dir() + "/crashguard_child";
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
    const std::string dump = host(folder) + "/" + files[0].name;
    struct stat st {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const kq::testing::LldbCore core = kq::testing::open_with_lldb(dump);
    ASSERT_TRUE(core.opened) << core.output;
    // The crashing thread, the two idle ones and the guard's watcher at least, each with
    // its registers; the exception's thread is the one stopped.
    EXPECT_GE(core.threads.size(), row.on_worker ? 5u : 4u) << core.output;
    EXPECT_EQ(std::count_if(core.threads.begin(), core.threads.end(), [](const auto& t) { return t.stopped; }), 1)
        << core.output;
    for (const auto& thread : core.threads) EXPECT_NE(thread.pc, 0u) << core.output;
    EXPECT_NE(core.stop_reason.find(lower(hex(row.code))), std::string::npos) << core.output;
    // The executable first, under its Windows path; the stand-in's own library too.
    ASSERT_FALSE(core.modules.empty()) << core.output;
    EXPECT_EQ(core.modules[0].name, "C:\\Program Files\\KqTest\\crash_child.exe");
    EXPECT_TRUE(std::any_of(core.modules.begin(), core.modules.end(),
                            [](const auto& m) { return m.name == "C:\\Windows\\System32\\kqwin32.dll"; }))
        << core.output;
    // The faulting thread's stack starts in the function that crashed (a throw's return
    // address may end it).
    ASSERT_FALSE(core.stack.empty()) << core.output;
    EXPECT_EQ(core.top_module, "crash_child.exe") << core.output;
    const auto ranges = kq::testing::symbol_ranges(program, row.function);
    ASSERT_FALSE(ranges.empty()) << row.function;
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                            [&](const auto& r) { return r.first <= core.top_offset && core.top_offset <= r.second; }))
        << row.function << " at offset " << core.top_offset << "\n"
        << core.output;
  }
}

}  // namespace
