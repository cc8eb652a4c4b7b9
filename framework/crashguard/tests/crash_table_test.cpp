// Every way a process crashes leaves one dump that a minidump reader opens: one real
// child per row, the guard installed as the service installs it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "crash_guard_fixture.h"
#include "kq/testing/eventually.h"

namespace {

using namespace crashguard_test;

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string narrow(const wchar_t* text) { return std::string(text, text + std::wcslen(text)); }

struct Row {
  const wchar_t* mode;
  DWORD code;            // the exception of the dump, and the process's exit code
  const char* function;  // where the dump's faulting thread stands
  bool on_worker;        // the crash happens on a thread of its own
  int frame = 0;         // 1: the function is the caller of the innermost frame
  const char* module = "crash_child.exe";  // of the innermost frame
};

// The crashes whatever the thread holds: its heap's lock, a corrupt heap, an alternate
// stack of its own too small for the handler.
const Row kHardRows[] = {
    {L"in-allocator", 0xC0000005, "kq_crash_in_allocator", false},
    {L"use-after-free", 0xC0000005, nullptr, false, 0, "libc.so.6"},
    {L"small-altstack-8k", 0xC00000FD, "kq_crash_overflow", true},
    {L"small-altstack-16k", 0xC00000FD, "kq_crash_overflow", true},
};

using CrashTable = CrashChild;

TEST_F(CrashTable, EveryCrashLeavesOneDumpThatAMinidumpReaderOpens) {
  std::vector<Row> rows = {
      {L"null-write", 0xC0000005, "kq_crash_null_write", false},
      {L"null-write-thread", 0xC0000005, "kq_crash_null_write", true},
      // One thread's fault ends the process; the others wait for that end.
      {L"null-write-four-threads", 0xC0000005, "kq_crash_null_write", true},
      {L"overflow", 0xC00000FD, "kq_crash_overflow", false},
      {L"overflow-create-thread", 0xC00000FD, "kq_crash_overflow", true},
      {L"overflow-std-thread", 0xC00000FD, "kq_crash_overflow", true},
      {L"throw", 0xE06D7363, "kq_crash_throw", false},
      {L"throw-thread", 0xE06D7363, "kq_crash_throw", true},
      {L"divide", 0xC0000094, "kq_crash_divide", false},
      // The dump of the first fault is done before its callback faults too; the process
      // ends with the first fault's code.
      {L"callback-crash", 0xC0000005, "kq_crash_null_write", false},
      {L"divide-callback-crash", 0xC0000094, "kq_crash_divide", false},
      // A push that faults just below the stack pointer is the stack running out; a jump
      // into the stack, however near the stack pointer, is an access violation (its
      // innermost frame is the stack; the memory map the dump holds tells a reader so).
      {L"overflow-push", 0xC00000FD, "kq_crash_push_overflow", false},
      {L"jump-to-stack", 0xC0000005, "kq_crash_jump_to_stack", false, 1},
  };
  rows.insert(rows.end(), std::begin(kHardRows), std::end(kHardRows));
  for (const Row& row : rows) {
    const std::string mode = narrow(row.mode);
    SCOPED_TRACE(mode);
    const std::wstring folder = L"C:\\ProgramData\\crash-" + std::wstring(row.mode);
    // A service account's process ends with the code, as its filter terminates it.
    EXPECT_EQ(run_child(folder, row.mode, false), row.code);
    const auto files = dumps(folder);
    // Every row is tried, whatever an earlier one did.
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) continue;
    EXPECT_TRUE(ends_with(files[0].name, "i-unhandled.mdmp")) << files[0].name;
    EXPECT_EQ(files[0].exception, hex(row.code));
    EXPECT_EQ(files[0].comment, "Dumped by CrashHandler");
    // The crashing thread, the two idle ones and the guard's watcher at least.
    expect_readable(host(folder) + "/" + files[0].name, row.code, row.function, row.on_worker ? 5u : 4u, row.frame,
                    row.module);
  }
}

// abort() is no exception: Windows's C runtime ends the process with 3, and no filter
// sees it.
TEST_F(CrashTable, AbortEndsTheProcessWith3AndNoDump) {
  const std::wstring folder = L"C:\\ProgramData\\crash-abort";
  EXPECT_EQ(run_child(folder, L"abort", false), 3u);
  EXPECT_TRUE(dumps(folder).empty());
}

// A crash whose handlers never finish still ends the process with its code, at the
// machine's bound for the fault path (here 3 s, against the test's usual 10 s), with the
// dump the filter wrote before its callback hung.
class CrashTableWithShortBound : public CrashChild {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = CrashChild::image_overrides();
    image["faults"]["bound_ms"] = 3000;
    return image;
  }
};

TEST_F(CrashTableWithShortBound, AHungCrashPathEndsTheProcessWithItsCode) {
  const std::wstring folder = L"C:\\ProgramData\\crash-hang";
  EXPECT_EQ(run_child(folder, L"callback-hang", false), 0xC0000005u);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].exception, "0xC0000005");
}

// The same hard crashes of a process registered with the maker's dumper: shown the
// exception at its second chance, the dumper writes the one dump from outside.
using CrashTableWithDumper = CrashChildWithDumper;

TEST_F(CrashTableWithDumper, TheDumperWritesTheOneDumpOfEachHardCrash) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe");
  ASSERT_TRUE(kq::testing::eventually(ServingDumper::listening));
  for (const Row& row : kHardRows) {
    SCOPED_TRACE(narrow(row.mode));
    const std::wstring folder = L"C:\\ProgramData\\registered-" + std::wstring(row.mode);
    EXPECT_EQ(run_child(folder, row.mode, false), row.code);
    const auto files = dumps(folder);
    // Every row is tried, whatever an earlier one did.
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) continue;
    EXPECT_TRUE(ends_with(files[0].name, "x-unhandled.mdmp")) << files[0].name;
    EXPECT_EQ(files[0].exception, hex(row.code));
    EXPECT_EQ(files[0].comment, "Cause: zeDump - Cause: Unhandled exception " + hex(row.code));
    expect_readable(host(folder) + "/" + files[0].name, row.code, row.function, row.on_worker ? 5u : 4u, row.frame,
                    row.module);
  }
}

}  // namespace
