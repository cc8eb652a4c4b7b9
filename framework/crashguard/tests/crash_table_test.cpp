// Every way a process crashes leaves one dump that a minidump reader opens: one real
// child per row, the guard installed as the service installs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash_guard_fixture.h"
#include "kq/machine/processes.h"
#include "kq/testing/eventually.h"
#include "kq/testing/wal_chain.h"

namespace {

using namespace crashguard_test;

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string narrow(const wchar_t* text) { return std::string(text, text + std::wcslen(text)); }

// A folder's dumps are one, of the exception `code`.
void expect_one_dump(const std::vector<DumpFacts>& files, DWORD code) {
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].exception, hex(code));
}

struct Row {
  const wchar_t* mode;
  DWORD code;            // the exception of the dump, and the process's exit code
  const char* function;  // where the dump's faulting thread stands
  bool on_worker;        // the crash happens on a thread of its own
  int frame = 0;         // 1: the function is the caller of the innermost frame
  const char* module = "crash_child.exe";  // of the innermost frame
};

// Faults the dumping thread or the program raised itself.
const Row kFaultRows[] = {
    {L"null-write", 0xC0000005, "kq_crash_null_write", false},
    {L"null-write-thread", 0xC0000005, "kq_crash_null_write", true},
    // One thread's fault ends the process; the others wait for that end.
    {L"null-write-four-threads", 0xC0000005, "kq_crash_null_write", true},
    {L"divide", 0xC0000094, "kq_crash_divide", false},
    // A jump into the stack, however near the stack pointer, is an access violation (its
    // innermost frame is the stack; the memory map the dump holds tells a reader so).
    {L"jump-to-stack", 0xC0000005, "kq_crash_jump_to_stack", false, 1},
    // A child sharing the process's memory (vfork) faults before exec: it ends on its own,
    // and the one dump is of the parent's crash after it.
    {L"vfork-fault", 0xC0000005, "kq_crash_null_write", false},
};

// A push that faults just below the stack pointer is the stack running out too.
const Row kOverflowRows[] = {
    {L"overflow", 0xC00000FD, "kq_crash_overflow", false},
    {L"overflow-create-thread", 0xC00000FD, "kq_crash_overflow", true},
    {L"overflow-std-thread", 0xC00000FD, "kq_crash_overflow", true},
    {L"overflow-push", 0xC00000FD, "kq_crash_push_overflow", false},
    {L"overflow-push-thread", 0xC00000FD, "kq_crash_push_overflow", true},
};

const Row kThrowAndCallbackRows[] = {
    {L"throw", 0xE06D7363, "kq_crash_throw", false},
    {L"throw-thread", 0xE06D7363, "kq_crash_throw", true},
    // The dump of the first fault is done before its callback faults too; the process
    // ends with the first fault's code.
    {L"callback-crash", 0xC0000005, "kq_crash_null_write", false},
    {L"divide-callback-crash", 0xC0000094, "kq_crash_divide", false},
};

// The crashes whatever the thread holds: its heap's lock, a corrupt heap, an alternate
// stack of its own too small for the handler.
const Row kHardRows[] = {
    {L"in-allocator", 0xC0000005, "kq_crash_in_allocator", false},
    {L"use-after-free", 0xC0000005, nullptr, false, 0, "libc.so.6"},
    {L"small-altstack-8k", 0xC00000FD, "kq_crash_overflow", true},
    {L"small-altstack-16k", 0xC00000FD, "kq_crash_overflow", true},
};

// Faults inside the system's own calls, with what they hold then: the handle table's
// lock, the machine database's write lock (a registry write's transaction), the
// environment's lock; and what another thread holds for good (standard error's stream).
const Row kHeldRows[] = {
    {L"in-handle-table", 0xC0000005, "kq_crash_in_allocation", false},
    // A handler that waits on a handle made before the fault finds none rather than wait
    // for the table's lock.
    {L"in-handle-table-wait", 0xC0000005, "kq_crash_in_allocation", false},
    {L"in-database-write", 0xC0000005, "kq_crash_in_allocation", false},
    // A code the signal does not tell, recorded once the process that held the database
    // is gone.
    {L"overflow-in-database-write", 0xC00000FD, "kq_crash_overflow", false},
    {L"registry-bad-data", 0xC0000005, nullptr, false, 0, "libc.so.6"},
    {L"in-environment", 0xC0000005, "kq_crash_in_allocation", false},
    {L"stderr-held", 0xC0000005, "kq_crash_null_write", false},
    // Standard error a full pipe, another thread blocked writing to it: what the path
    // writes there (the filter's word on its dump) is lost rather than waited for.
    {L"stderr-full", 0xC0000005, "kq_crash_null_write", false},
    // The same for an uncaught exception, which ends through std::terminate, not a signal.
    {L"throw-stderr-full", 0xE06D7363, "kq_crash_throw", false},
};

// The table in parts, each a test of its own: every row waits on a minidump reader.
class CrashTable : public CrashChild {
 protected:
  template <size_t N>
  void expect_rows(const Row (&rows)[N]) {
    for (const Row& row : rows) {
      const std::string mode = narrow(row.mode);
      SCOPED_TRACE(mode);
      const std::wstring folder = L"C:\\ProgramData\\crash-" + std::wstring(row.mode);
      // A service account's process ends with the code, as its filter terminates it.
      EXPECT_EQ(run_child(folder, row.mode, false), row.code);
      expect_end_recorded(row.code);
      expect_no_empty_file(folder);
      const auto files = dumps(folder);
      // Every row is tried, whatever an earlier one did.
      EXPECT_EQ(files.size(), 1u);
      if (files.size() != 1) continue;
      EXPECT_TRUE(ends_with(files[0].name, "i-unhandled.mdmp")) << files[0].name;
      EXPECT_EQ(files[0].exception, hex(row.code));
      EXPECT_EQ(files[0].comment, "Dumped by CrashHandler");
      // The handler's registry read inside a fault that came inside the database is refused.
      if (mode.find("database") != std::string::npos) {
        EXPECT_EQ(file_content(folder + L"\\handler.txt"), std::to_string(ERROR_REGISTRY_IO_FAILED));
      }
      // The crashing thread, the two idle ones and the guard's watcher at least.
      expect_readable(host(folder) + "/" + files[0].name, row.code, row.function, row.on_worker ? 5u : 4u, row.frame,
                      row.module);
    }
  }
};

TEST_F(CrashTable, EveryFaultLeavesOneDumpThatAMinidumpReaderOpens) { expect_rows(kFaultRows); }
TEST_F(CrashTable, EveryStackOverflowLeavesOneDumpThatAMinidumpReaderOpens) { expect_rows(kOverflowRows); }
TEST_F(CrashTable, EveryThrowAndEveryFaultInsideTheDumpLeavesOneDump) { expect_rows(kThrowAndCallbackRows); }
TEST_F(CrashTable, EveryCrashWhateverTheHeapHoldsLeavesOneDump) { expect_rows(kHardRows); }
TEST_F(CrashTable, EveryCrashInsideTheSystemsLockedCallsEndsWithOneDumpAndItsEndRecorded) {
  expect_rows(kHeldRows);
}

// A user's program (the guard dumps, then leaves the end to the system) raises an
// exception nobody may continue from while standard output is a full pipe nobody reads,
// a line still in its stdio buffer: it ends within the bound, with the code and one dump.
TEST_F(CrashTable, AnExceptionNobodyContinuesFromEndsAUsersProgramWhateverItsOutputHolds) {
  const std::wstring folder = L"C:\\ProgramData\\crash-raise-stdout-full";
  EXPECT_EQ(run_child(folder, L"raise-stdout-full", true), 0xE0000042u);
  expect_one_dump(dumps(folder), 0xE0000042);
}

// Faults inside a registry write: inside SQLite itself as it commits (the log half written
// and locked), and between its calls with the write's transaction open. The crash's
// handling does not enter the database again on that thread (a handler's registry read is
// refused at once), and each crash ends in seconds with its dump and its code recorded. No
// process loses a commit: the log's checksum chain holds through every commit the live
// connections count, and the values this process wrote between the crashes read back from
// a copy of the database as the next process finds it once every connection has closed
// (the log recovered).
TEST_F(CrashTable, FaultsInsideADatabaseWriteLoseNoCommitOfAnyProcess) {
  constexpr int kCrashes = 16;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqBetweenCrashes", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  for (int i = 0; i < kCrashes; ++i) {
    SCOPED_TRACE(i);
    const std::wstring folder = L"C:\\ProgramData\\crash-commit-" + std::to_wstring(i);
    EXPECT_EQ(run_child(folder, i % 2 ? L"in-database-write" : L"in-database-commit", false), 0xC0000005u);
    expect_end_recorded(0xC0000005);
    EXPECT_EQ(file_content(folder + L"\\handler.txt"), std::to_string(ERROR_REGISTRY_IO_FAILED));
    const auto files = dumps(folder);
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      EXPECT_EQ(files[0].exception, "0xC0000005");
    }
    const DWORD value = static_cast<DWORD>(i);
    EXPECT_EQ(RegSetValueExW(key, (L"after-" + std::to_wstring(i)).c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
  const std::string db_file = root() + "/machine.db";
  const kq::testing::WalChain chain = kq::testing::read_wal_chain(db_file);
  EXPECT_TRUE(chain.whole()) << chain.problem << ": " << chain.committed << " frames committed, "
                             << chain.recoverable << " recoverable of " << chain.frames;
  // The database and its log without the index, as a fresh opening recovers them.
  const std::string copy = root() + "/recovered";
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(db_file, copy + "/machine.db");
  std::filesystem::copy_file(db_file + "-wal", copy + "/machine.db-wal");
  kq::machine::Connection recovered(copy + "/machine.db");
  auto& count = recovered.prepare("SELECT count(*) FROM reg_values WHERE name LIKE 'after-%'");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), kCrashes);
  count.reset();
}

// The thread a minidump's exception stream names (its first field); 0 when it has none.
uint32_t exception_thread(const std::string& dump) {
  std::ifstream in(dump, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto word = [&](size_t at) {
    uint32_t value = 0;
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  };
  // The header's stream count and directory; each entry: type, size, offset.
  const uint32_t streams = word(8), directory = word(12);
  for (uint32_t i = 0; i < streams; ++i)
    if (word(directory + 12 * size_t(i)) == ExceptionStream) return word(word(directory + 12 * size_t(i) + 8));
  return 0;
}

// A forked copy of the process (no exec) that faults is dumped as itself, its own thread
// the exception's, and ends alone: its parent lives on, and the parent's end is its own.
TEST_F(CrashTable, AForkedChildsFaultIsItsOwn) {
  const std::wstring folder = L"C:\\ProgramData\\crash-fork";
  EXPECT_EQ(run_child(folder, L"fork-fault", false), 42u);
  expect_end_recorded(42);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].exception, "0xC0000005");
  const std::string forked = file_content(folder + L"\\forked.pid");
  ASSERT_FALSE(forked.empty());
  EXPECT_EQ(exception_thread(host(folder) + "/" + files[0].name), std::stoul(forked));
  const kq::testing::LldbCore core = kq::testing::open_with_lldb(host(folder) + "/" + files[0].name);
  ASSERT_TRUE(core.opened) << core.output;
  const auto stopped =
      std::find_if(core.threads.begin(), core.threads.end(), [](const auto& t) { return t.stopped; });
  ASSERT_NE(stopped, core.threads.end()) << core.output;
  EXPECT_EQ(stopped->tid, std::stoull(forked)) << core.output;
}

// A forked copy whose fault helper stops (the machine's image has it stop mid-dump) notes
// its end itself when the bound (here 3 s) has passed: never in its parent's name, which
// would give the parent the copy's code. The parent lives on meanwhile, waiting for the
// database another process holds; its end is its own.
class CrashTableWithHelperStoppedMidDump : public CrashChild {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = CrashChild::image_overrides();
    image["faults"]["bound_ms"] = 3000;
    image["faults"]["helper_stops"] = "dump";
    return image;
  }
};

TEST_F(CrashTableWithHelperStoppedMidDump, AForkedCopyNotesItsEndInNoOtherName) {
  const std::wstring folder = L"C:\\ProgramData\\crash-fork-noted";
  PROCESS_INFORMATION child = start_child(folder, L"fork-fault-when-told");
  std::string forked;
  ASSERT_TRUE(kq::testing::eventually([&] { return !(forked = file_content(folder + L"\\forked.pid")).empty(); }));
  {
    HeldDatabase held(root() + "/machine.db");
    std::ofstream(host(folder) + "/fault.now").put('1');
    EXPECT_TRUE(kq::testing::eventually([&] { return kq::machine::process_start_time(std::stoll(forked)) < 0; }))
        << "the copy did not end";
    std::error_code ec;
    for (const auto& note :
         std::filesystem::directory_iterator(kq::machine::pending_exits_dir(root() + "/machine.db"), ec))
      EXPECT_NE(note.path().filename().string().rfind(std::to_string(child.dwProcessId) + "-", 0), 0u)
          << "noted in the parent's name: " << note.path();
  }
  EXPECT_EQ(wait_child(child, 40000), 42u);
  expect_end_recorded(42);
}

// The child's process is gone (a zombie is), within bound_ms.
bool gone_within(DWORD pid, DWORD bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (kq::machine::process_start_time(pid) >= 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A dump folder nothing fits into (files limited to 64 KiB) while another process holds
// the database: the crash ends in seconds, leaves no dump cut short (the guard removes it
// before its after-dump callback runs, which tells how many dumps it found), and its end is
// recorded once the database is free.
TEST_F(CrashTable, ACrashWithNoRoomForItsDumpLeavesNoPartOfOne) {
  const std::wstring folder = L"C:\\ProgramData\\crash-full";
  PROCESS_INFORMATION child = start_child(folder, L"full-folder-on-go");
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  HeldDatabase held(root() + "/machine.db");
  let_child_go();
  EXPECT_TRUE(gone_within(child.dwProcessId, 10000)) << "the crash did not end within 10 s";
  EXPECT_EQ(file_content(folder + L"\\after-dump.txt"), "0");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(host(folder), ec))
    if (entry.path().filename() != "after-dump.txt")
      ADD_FAILURE() << "left behind: " << entry.path() << ", " << entry.file_size(ec) << " bytes";
  held.release();
  EXPECT_EQ(wait_child(child, 40000), 0xC0000005u);
  expect_end_recorded(0xC0000005);
}

// The fault helper's own words name it, not the crashed program: with the database held
// by another process, the helper's registration gives up, and says so as the helper, with
// its own pid, on the standard error it shares with the program.
TEST_F(CrashTable, TheFaultHelpersMessagesNameTheHelper) {
  const std::wstring folder = L"C:\\ProgramData\\crash-helper-words";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW((folder + L"\\stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  std::wstring line = L"\"C:\\Program Files\\KqTest\\crash_child.exe\" " + folder + L" null-write-on-go";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = err;
  si.hStdError = err;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &child));
  CloseHandle(err);
  last_pid_ = child.dwProcessId;
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  HeldDatabase held(root() + "/machine.db");
  let_child_go();
  EXPECT_TRUE(gone_within(child.dwProcessId, 15000)) << "the crash did not end within 15 s";
  held.release();
  EXPECT_EQ(wait_child(child, 40000), 0xC0000005u);
  const std::string words = file_content(folder + L"\\stderr.txt");
  EXPECT_NE(words.find("kq: kqfaulthelper (process "), std::string::npos) << words;
  // No line names the crashed program's pid as one that could not register.
  EXPECT_EQ(words.find("(process " + std::to_string(last_pid_) + ") cannot register"), std::string::npos) << words;
  EXPECT_EQ(words.find("kq: cannot register process"), std::string::npos) << words;
}

// The signal that asks a thread for its registers may come from any process of the user,
// also before the process ever dumped itself: it is ignored, the process runs on.
TEST_F(CrashTable, ARegisterRequestFromAnotherProcessLeavesTheTargetRunning) {
  const std::wstring folder = L"C:\\ProgramData\\crash-request";
  PROCESS_INFORMATION child = start_child(folder, L"null-write-on-go");
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  sigval value{};
  ASSERT_EQ(sigqueue(static_cast<pid_t>(child.dwProcessId), SIGRTMAX - 2, value), 0);
  // Queued before the event is set: handled before the child wakes for it.
  let_child_go();
  EXPECT_EQ(wait_child(child), 0xC0000005u);
  EXPECT_EQ(dumps(folder).size(), 1u);
}

// abort() is no exception: Windows's C runtime ends the process with 3, and no filter
// sees it.
TEST_F(CrashTable, AbortEndsTheProcessWith3AndNoDump) {
  const std::wstring folder = L"C:\\ProgramData\\crash-abort";
  EXPECT_EQ(run_child(folder, L"abort", false), 3u);
  EXPECT_TRUE(dumps(folder).empty());
}

// A fixture whose machine bounds the fault path to `Bound` ms.
template <class Base, DWORD Bound>
class WithBound : public Base {
 protected:
  static constexpr DWORD kBoundMs = Bound;
  Json::Value image_overrides() const override {
    Json::Value image = Base::image_overrides();
    image["faults"]["bound_ms"] = kBoundMs;
    return image;
  }
};

// A crash whose handlers never finish still ends the process with its code, at the
// machine's bound for the fault path (here 3 s, against the test's usual 10 s), with the
// dump the filter wrote before its callback hung.
using CrashTableWithShortBound = WithBound<CrashChild, 3000>;

TEST_F(CrashTableWithShortBound, AHungCrashPathEndsTheProcessWithItsCode) {
  const std::wstring folder = L"C:\\ProgramData\\crash-hang";
  EXPECT_EQ(run_child(folder, L"callback-hang", false), 0xC0000005u);
  expect_one_dump(dumps(folder), 0xC0000005);
}

// Handling that never finishes ends a quarter of the bound before it (here 12 s: at 9 s),
// when the fault helper takes over: never at the bound itself (three quarters of it against
// the whole, whatever the machine's load adds to both).
using CrashTableWithLongerBound = WithBound<CrashChild, 12000>;

TEST_F(CrashTableWithLongerBound, TheFaultHelperEndsAHungCrashBeforeTheBound) {
  const std::wstring folder = L"C:\\ProgramData\\crash-held-file-timed";
  PROCESS_INFORMATION child = start_child(folder, L"held-file-hang-on-go");
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  const auto go = std::chrono::steady_clock::now();
  let_child_go();
  EXPECT_TRUE(gone_within(child.dwProcessId, kBoundMs)) << "the crash was not ended before its bound";
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - go);
  EXPECT_EQ(wait_child(child), 0xC0000005u);
  EXPECT_LT(ended.count(), kBoundMs);
  EXPECT_EQ(dumps(folder).size(), 1u);
}

// A file the crash's handling made and left empty when it hung is filled with a dump from
// outside before the process ends.
TEST_F(CrashTableWithShortBound, AnEmptyDumpFileOfAHungCrashPathIsFilledFromOutside) {
  const std::wstring folder = L"C:\\ProgramData\\crash-held-file";
  EXPECT_EQ(run_child(folder, L"held-file-hang", false), 0xC0000005u);
  expect_end_recorded(0xC0000005);
  const auto files = dumps(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "held.mdmp");
  EXPECT_EQ(files[0].exception, "0xC0000005");
  expect_readable(host(folder) + "/held.mdmp", 0xC0000005, "kq_crash_null_write", 4);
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

// A fault helper that stops, at its start (the process stops it) or in the middle of the
// dump (the machine's image has it stop itself), holds the crashed process no longer than
// the bound (here 3 s) and a little: it ends with its fault's code, recorded, and leaves no
// empty dump file behind.
struct Stop {
  const wchar_t* mode;
  const char* helper_stops;  // the image's "faults.helper_stops"
};

void PrintTo(const Stop& stop, std::ostream* out) { *out << narrow(stop.mode) << " " << stop.helper_stops; }

class CrashTableWithStoppedHelper : public CrashChild, public ::testing::WithParamInterface<Stop> {
 protected:
  static constexpr DWORD kBoundMs = 3000;
  Json::Value image_overrides() const override {
    Json::Value image = CrashChild::image_overrides();
    image["faults"]["bound_ms"] = kBoundMs;
    image["faults"]["helper_stops"] = GetParam().helper_stops;
    return image;
  }
};

TEST_P(CrashTableWithStoppedHelper, TheCrashEndsWithinTheBoundWithItsCodeRecorded) {
  const std::wstring folder = L"C:\\ProgramData\\crash-stopped-helper";
  PROCESS_INFORMATION child = start_child(folder, (GetParam().mode + std::wstring(L"-on-go")).c_str());
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  // From the crash on, the bound and a little.
  let_child_go();
  // A code the signal does not tell: the recorded one is the fault's.
  EXPECT_EQ(wait_child(child, kBoundMs + 5000), 0xC00000FDu);
  expect_end_recorded(0xC00000FD);
  expect_no_empty_file(folder);
}

INSTANTIATE_TEST_SUITE_P(AtItsStartAndMidDump, CrashTableWithStoppedHelper,
                         ::testing::Values(Stop{L"overflow-stop-helper", ""}, Stop{L"overflow", "dump"}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return std::string(info.index == 0 ? "AtItsStart" : "MidDump");
                         });

// A registered dumper that stopped answering takes its share of the bound at each chance,
// no more: the guard's own one-shot dumper still writes the dump within the bound (here 20 s).
using CrashTableWithStoppedDumper = WithBound<CrashChildWithDumper, 20000>;

TEST_F(CrashTableWithStoppedDumper, TheServicesCrashStillLeavesOneDumpWithinTheBound) {
  ServingDumper serving(kProgramFolder + L"\\zeDump.exe");
  ASSERT_TRUE(kq::testing::eventually(ServingDumper::listening));
  const std::wstring folder = L"C:\\ProgramData\\crash-stopped-dumper";
  PROCESS_INFORMATION child = start_child(folder, L"null-write-on-go");
  ASSERT_TRUE(kq::testing::eventually(child_waits));
  // Registered by now (the guard's installation comes first), the dumper stops.
  ASSERT_EQ(::kill(static_cast<pid_t>(serving.pid()), SIGSTOP), 0);
  let_child_go();
  // Within the bound itself: a dumper that answers nothing must not spend it all.
  EXPECT_EQ(wait_child(child, kBoundMs), 0xC0000005u);
  ::kill(static_cast<pid_t>(serving.pid()), SIGCONT);
  expect_end_recorded(0xC0000005);
  expect_no_empty_file(folder);
  expect_one_dump(dumps(folder), 0xC0000005);
}

// The guard's own one-shot dumper beside the program, as the service has it, whatever holds
// the database when the crash comes: the crashed thread itself (a fault inside a registry
// write), or another process. The dumper starts at once and writes the one dump; the crash
// ends in seconds with its code recorded, never as a clean exit, and the dumper's own row
// and end are recorded once the database is free.
using CrashTableWithDumperBeside = CrashChildWithDumperBeside;

TEST_F(CrashTableWithDumperBeside, TheDumperWritesTheOneDumpWhateverHoldsTheDatabase) {
  for (const bool held_elsewhere : {false, true}) {
    SCOPED_TRACE(held_elsewhere ? "held by another process" : "held by the crashed thread");
    const std::wstring folder = held_elsewhere ? L"C:\\ProgramData\\beside-held" : L"C:\\ProgramData\\beside-write";
    PROCESS_INFORMATION child =
        start_child(folder, held_elsewhere ? L"null-write-on-go" : L"in-database-write-on-go");
    ASSERT_TRUE(kq::testing::eventually(child_waits));
    std::optional<HeldDatabase> held;
    if (held_elsewhere) held.emplace(root() + "/machine.db");
    let_child_go();
    EXPECT_TRUE(gone_within(child.dwProcessId, 15000)) << "the crash did not end within 15 s";
    held.reset();
    EXPECT_EQ(wait_child(child, 40000), 0xC0000005u);
    expect_end_recorded(0xC0000005);
    const auto files = dumps(folder);
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      EXPECT_TRUE(ends_with(files[0].name, "x-unhandled.mdmp")) << files[0].name;
      EXPECT_EQ(files[0].exception, "0xC0000005");
    }
    // The dumper's row, ended with its code 0 (the dump written).
    EXPECT_TRUE(kq::testing::eventually([&] {
      auto& s = kq::machine::db().prepare(
          "SELECT count(*) FROM processes WHERE parent_pid=?1 AND image LIKE '%zeDump.exe' AND ended=1 AND exit_code=0");
      s.bind(1, static_cast<int64_t>(last_pid_));
      const bool recorded = s.step() && s.int64(0) == 1;
      s.reset();
      return recorded;
    })) << "the dumper's end was not recorded";
  }
}

// A fault inside SQLite itself, where it holds a mutex of the whole process: its
// allocator's (its memory statistics on), a file's or the shared memory's in a lock call.
// The guard's one-shot dumper beside the program writes the dump, and its end reaches the
// guard's wait without SQLite: the crash ends in seconds, one dump, its code recorded.
struct SqliteFault {
  std::wstring mode;
  std::wstring folder;
};

class CrashTableInsideSqlite : public CrashChildWithDumperBeside {
 protected:
  void expect_crash_ends(const SqliteFault& fault) {
    SCOPED_TRACE(std::string(fault.mode.begin(), fault.mode.end()));
    PROCESS_INFORMATION child = start_child(fault.folder, (fault.mode + L"-on-go").c_str());
    ASSERT_TRUE(kq::testing::eventually(child_waits));
    let_child_go();
    EXPECT_TRUE(gone_within(child.dwProcessId, 15000)) << "the crash did not end within 15 s";
    EXPECT_EQ(wait_child(child, 40000), 0xC0000005u);
    expect_end_recorded(0xC0000005);
    const auto files = dumps(fault.folder);
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      EXPECT_TRUE(ends_with(files[0].name, "x-unhandled.mdmp")) << files[0].name;
      EXPECT_EQ(files[0].exception, "0xC0000005");
    }
  }
};

TEST_F(CrashTableInsideSqlite, AFaultInsideSqlitesAllocatorOrALockCallEndsInSecondsWithOneDump) {
  for (const wchar_t* mode : {L"in-sqlite-allocator", L"in-sqlite-lock"})
    for (int i = 0; i < 3; ++i)
      expect_crash_ends({mode, L"C:\\ProgramData\\" + std::wstring(mode) + L"-" + std::to_wstring(i)});
}

// Faults at 35 places of registry writes, one SQLite allocation further each time, in five
// runs of seven.
class CrashTableThroughoutRegistryWrites : public CrashTableInsideSqlite, public ::testing::WithParamInterface<int> {};

TEST_P(CrashTableThroughoutRegistryWrites, EachFaultEndsInSecondsWithOneDump) {
  for (int n = GetParam(); n < GetParam() + 7; ++n)
    expect_crash_ends({L"in-sqlite-allocator-" + std::to_wstring(n), L"C:\\ProgramData\\allocation-" + std::to_wstring(n)});
}

INSTANTIATE_TEST_SUITE_P(Allocations, CrashTableThroughoutRegistryWrites, ::testing::Values(1, 8, 15, 22, 29),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "From" + std::to_string(info.param);
                         });

}  // namespace
