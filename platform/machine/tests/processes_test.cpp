// A process of the machine runs until its last thread has ended, as a Windows process
// does: a main thread that ends (or is killed) before the others leaves the process
// running, holding what it holds, until they have ended too. Real child processes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kq/machine/db.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/testing/command.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::machine::process_running;
using kq::machine::process_start_time;
using kq::testing::eventually;

// The state letter of a process's main thread ('R', 'S', 'Z', ...); 0 when it is gone.
char MainThreadState(pid_t pid) {
  char path[64], buffer[512] = {};
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  const char* close = std::strrchr(buffer, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

bool CanConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The child's last thread: it ends the process once the gate closes (without the
// parent's exit handlers, which are the test program's).
void* WaitForTheGate(void* gate) {
  char c;
  while (::read(*static_cast<int*>(gate), &c, 1) < 0) {
  }
  ::_exit(0);
}

std::atomic<bool> g_spinning{true};

void* Spin(void*) {
  while (g_spinning.load(std::memory_order_relaxed)) {
  }
  ::_exit(0);
}

TEST(Processes, AProcessWhoseMainThreadEndedRunsUntilItsLastThreadEnds) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    static int held = gate[0];
    pthread_t thread;
    pthread_create(&thread, nullptr, WaitForTheGate, &held);
    ::syscall(SYS_exit, 0);  // this thread alone ends, with nothing unwound
  }
  ::close(gate[0]);
  const int64_t start = process_start_time(child, true);
  ASSERT_TRUE(eventually([&] { return MainThreadState(child) == 'Z'; }));
  EXPECT_TRUE(process_running(child, start)) << "its other thread runs";
  EXPECT_EQ(process_start_time(child), start);

  ::close(gate[1]);  // the last thread ends
  EXPECT_TRUE(eventually([&] { return !process_running(child, start); }));
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Killed, a process's threads end one by one; until the last has, its sockets are open.
// Whenever the process no longer counts as running, its listening socket is closed.
TEST(Processes, AKilledProcessCountsAsRunningUntilItsSocketsAreClosed) {
  const std::string folder = std::filesystem::temp_directory_path() / ("kq-processes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    const std::string path = folder + "/s" + std::to_string(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(fd, 16);
      for (int i = 0; i < 16; ++i) {
        pthread_t thread;
        pthread_create(&thread, nullptr, Spin, nullptr);
      }
      Spin(nullptr);
    }
    const int64_t start = process_start_time(child, true);
    ASSERT_TRUE(eventually([&] { return CanConnect(path); }));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    while (process_running(child, start)) {
    }
    EXPECT_FALSE(CanConnect(path)) << "round " << round;
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// A code noted for a process that could not record it: read back as written; a note
// that holds anything but a code in decimal (cut short, garbage, too large) is none.
TEST(PendingExits, ANoteIsReadBackOnlyWhenItHoldsACode) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kq-pending-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string db_file = (dir / "machine.db").string();
  EXPECT_FALSE(kq::machine::pending_exit(db_file, 42, 7));
  ASSERT_TRUE(kq::machine::note_pending_exit(db_file, 42, 7, 0xC00000FD));
  EXPECT_EQ(kq::machine::pending_exit(db_file, 42, 7), 0xC00000FDu);
  EXPECT_FALSE(kq::machine::pending_exit(db_file, 42, 8));  // another process with that pid
  ASSERT_TRUE(kq::machine::note_pending_exit(db_file, 42, 7, 0xFFFFFFFF));
  EXPECT_EQ(kq::machine::pending_exit(db_file, 42, 7), 0xFFFFFFFFu);
  const std::string note = kq::machine::pending_exits_dir(db_file) + "/42-7";
  for (const char* text : {"", "12x", "-1", "4294967296", "0xC0000005"}) {
    SCOPED_TRACE(text);
    FILE* f = std::fopen(note.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text, f);
    std::fclose(f);
    EXPECT_FALSE(kq::machine::pending_exit(db_file, 42, 7));
  }
  kq::machine::clear_pending_exit(db_file, 42, 7);
  EXPECT_FALSE(std::filesystem::exists(note));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

namespace machine = kq::machine;

// How a process of the machine ends, and who is its parent.
enum class Ends {
  killed_and_reaped,          // SIGKILL, and its Linux parent (this test) reaps it
  exits_7_unreaped,           // _exit(7), a zombie nobody reaps yet
  segv_unreaped,              // SIGSEGV, a zombie nobody reaps yet
  killed_with_parent_running, // its parent of the machine (this test) runs, and reaps it
  runs,                       // it runs on
  pid_reused,                 // its row's start is another process's with its pid
  killed_with_a_noted_code,   // gone, with a code noted beside the database
  observer_saw_it_end,        // killed and reaped, its row marked ended without a code
};

struct UnseenEnd {
  const char* name;
  Ends ends;
  std::optional<uint32_t> recorded;  // the row's code afterwards
};

void PrintTo(const UnseenEnd& c, std::ostream* os) { *os << c.name; }

// The row of a child of the test, its parent a process that runs and is none of the
// machine's (init).
machine::ProcessInfo row_of(pid_t pid, int64_t start) {
  machine::ProcessInfo row;
  row.pid = pid;
  row.start = start;
  row.parent_pid = 1;
  row.parent_start = process_start_time(1);
  row.image = L"C:\\Windows\\System32\\child.exe";
  row.command_line = row.image;
  return row;
}

// A child of the test that goes, and is reaped, when the test ends however it ends.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class UnseenEnds : public kq::testing::MachineTest, public ::testing::WithParamInterface<UnseenEnd> {};

// The end of a process of the machine that nobody of the machine waited for is recorded
// (as the next opener of the machine does): what its wait status says while a zombie
// shows it, else "ended by a signal"; a process that runs, or whose parent of the machine
// runs, keeps its row as it is, and a noted code is left to the notes. Real processes;
// rows keyed by pid and start.
TEST_P(UnseenEnds, AnEndNobodyWaitedForIsRecordedAsFarAsItCanBeTold) {
  const UnseenEnd& c = GetParam();
  auto& db = machine::db();
  const machine::ProcessInfo& self = machine::self_process();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (c.ends == Ends::exits_7_unreaped) ::_exit(7);
    for (;;) ::pause();
  }
  const int64_t start = process_start_time(child, true);
  machine::ProcessInfo row = row_of(child, c.ends == Ends::pid_reused ? start - 1 : start);
  if (c.ends == Ends::killed_with_parent_running) {
    row.parent_pid = self.pid;
    row.parent_start = self.start;
  }
  {
    machine::Transaction t(db);
    machine::insert_process(db, row);
    t.commit();
  }
  // Whatever happens below, the child goes and is reaped.
  const Reaper reaper{child};
  siginfo_t info{};
  switch (c.ends) {
    case Ends::killed_and_reaped:
    case Ends::killed_with_parent_running:
    case Ends::killed_with_a_noted_code:
    case Ends::observer_saw_it_end:
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
      break;
    case Ends::segv_unreaped: ASSERT_EQ(::kill(child, SIGSEGV), 0); [[fallthrough]];
    case Ends::exits_7_unreaped:
      // Ended, and left a zombie.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      break;
    case Ends::runs:
    case Ends::pid_reused: break;
  }
  if (c.ends == Ends::killed_with_a_noted_code) {
    ASSERT_TRUE(machine::note_pending_exit(machine::db_path(), row.pid, row.start, 0x1234));
  }
  if (c.ends == Ends::observer_saw_it_end) machine::mark_ended(db, row.pid, row.start);

  machine::record_unseen_ends(db, machine::db_path());
  const auto after = machine::find_process(db, row.pid, row.start);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->exit_code, c.recorded);
  EXPECT_EQ(after->ended, c.recorded.has_value() || c.ends == Ends::observer_saw_it_end);
  machine::clear_pending_exit(machine::db_path(), row.pid, row.start);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, UnseenEnds,
    ::testing::Values(UnseenEnd{"KilledAndReaped", Ends::killed_and_reaped, machine::kEndedBySignal},
                      UnseenEnd{"ExitedUnreaped", Ends::exits_7_unreaped, 7u},
                      UnseenEnd{"SegvUnreaped", Ends::segv_unreaped, 0xC0000005u},
                      UnseenEnd{"ParentOfTheMachineRuns", Ends::killed_with_parent_running, std::nullopt},
                      UnseenEnd{"Runs", Ends::runs, std::nullopt},
                      UnseenEnd{"PidReused", Ends::pid_reused, machine::kEndedBySignal},
                      UnseenEnd{"CodeNoted", Ends::killed_with_a_noted_code, std::nullopt},
                      UnseenEnd{"ObserverSawItEnd", Ends::observer_saw_it_end, machine::kEndedBySignal}),
    [](const ::testing::TestParamInfo<UnseenEnd>& info) { return std::string(info.param.name); });

// How an opener of the machine is kept from reading /proc of a process that runs.
struct HiddenCase {
  const char* name;
  // kq_unseen_opener's word for it: "no-descriptor-left" (it has no descriptor to spare,
  // EMFILE), "hidepid" (/proc is mounted hidepid=2 and the process is another user's).
  const char* way;
  bool hidepid() const { return std::string_view(way) == "hidepid"; }
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class HiddenFromTheOpener : public kq::testing::MachineTest, public ::testing::WithParamInterface<HiddenCase> {
 protected:
  // Why the case cannot be made here; empty when it can.
  static std::string unmakeable(const HiddenCase& c) {
    if (!c.hidepid()) return {};
    if (::geteuid() != 0) return "only root makes an opener of another user than the process it cannot see";
    // Before 5.8 hidepid is one setting per pid namespace: it would hide the host's /proc too.
    utsname u{};
    int major = 0, minor = 0;
    if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2 || major * 100 + minor < 508)
      return std::string("hidepid is per mount only from Linux 5.8 (this is ") + u.release + ")";
    return {};
  }
};

// A process of the machine that runs keeps its row as it is when the opener cannot read
// it (the kernel still has its pid), while one that is gone is still recorded ended.
TEST_P(HiddenFromTheOpener, ARunningProcessKeepsItsRowAndAGoneOneIsRecorded) {
  const HiddenCase& c = GetParam();
  if (const std::string why = unmakeable(c); !why.empty()) GTEST_SKIP() << why;
  auto& db = machine::db();
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) ::pause();
  }
  const Reaper reaper{running};
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    for (;;) ::pause();
  }
  const int64_t gone_start = process_start_time(gone, true);
  ASSERT_EQ(::kill(gone, SIGKILL), 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const machine::ProcessInfo runs = row_of(running, process_start_time(running));
  const machine::ProcessInfo ended = row_of(gone, gone_start);
  {
    machine::Transaction t(db);
    machine::insert_process(db, runs);
    machine::insert_process(db, ended);
    t.commit();
  }

  // The next opener of the machine, unable to read /proc of the process that runs.
  std::string output;
  EXPECT_EQ(kq::testing::run_command(bin_dir() + "/kq_unseen_opener '" + machine::db_path() + "' " + c.way, &output), 0)
      << output;

  const auto still = machine::find_process(db, runs.pid, runs.start);
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->ended);
  EXPECT_EQ(still->exit_code, std::nullopt);
  const auto after = machine::find_process(db, ended.pid, ended.start);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->ended);
  EXPECT_EQ(after->exit_code, std::optional<uint32_t>(machine::kEndedBySignal));
}

INSTANTIATE_TEST_SUITE_P(Processes, HiddenFromTheOpener,
                         ::testing::Values(HiddenCase{"NoDescriptorLeft", "no-descriptor-left"},
                                           HiddenCase{"HidePid", "hidepid"}),
                         [](const ::testing::TestParamInfo<HiddenCase>& info) { return std::string(info.param.name); });

}  // namespace
