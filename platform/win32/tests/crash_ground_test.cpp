// What a crash handler stands on: every thread can still handle a fault when its stack
// is gone, an unhandled C++ exception reaches the unhandled-exception filter as on
// Windows, another process's memory reads as it is, and what only the system and
// administrators may open is the machine owner's alone on the host.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <dbghelp.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "kq/machine/db.h"
#include "kq/machine/machine.h"
#include "kq/testing/eventually.h"
#include "proc_fixture.h"

namespace {

bool has_alternate_stack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= 64 * 1024;
}

DWORD WINAPI report_stack(LPVOID result) {
  *static_cast<bool*>(result) = has_alternate_stack();
  return 0;
}

TEST(AlternateStacks, EveryThreadHasOneWhateverStartedIt) {
  EXPECT_TRUE(has_alternate_stack());
  bool on_std_thread = false;
  std::thread([&] { on_std_thread = has_alternate_stack(); }).join();
  EXPECT_TRUE(on_std_thread);
  bool on_create_thread = false;
  HANDLE thread = CreateThread(nullptr, 0, report_stack, &on_create_thread, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(on_create_thread);
}

// Reads an int through the pointer: one instruction, then the return.
extern "C" __attribute__((naked, noinline)) int kq_probe_read(const volatile int*) {
  asm("movl (%rdi), %eax\n\tret");
}

// Continues a fault of the probe as if it had read 42: its return, done by hand.
LONG CALLBACK read_42(PEXCEPTION_POINTERS pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT& context = *pointers->ContextRecord;
  context.Rax = 42;
  context.Rip = *reinterpret_cast<const ULONG_PTR*>(context.Rsp);
  context.Rsp += sizeof(ULONG_PTR);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The children of this process, zombies included.
std::string children() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A fault a vectored handler continues resumes where the handler said, again and again:
// the process's heap is its own again afterwards, and no helper of the fault stays.
TEST(FaultPath, AContinuedFaultResumesWithTheHandlersContext) {
  PVOID handler = AddVectoredExceptionHandler(1, read_42);
  ASSERT_NE(handler, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kq_probe_read(nullptr), 42) << i;
  RemoveVectoredExceptionHandler(handler);
  void* block = std::malloc(100000);
  EXPECT_NE(block, nullptr);
  EXPECT_GT(malloc_usable_size(block), 0u);
  std::free(block);
  EXPECT_EQ(children(), "");
}

// What the handler does before it continues the probe's fault.
void (*g_in_fault)() = nullptr;

LONG CALLBACK run_and_read_42(PEXCEPTION_POINTERS pointers) {
  if (g_in_fault) g_in_fault();
  return read_42(pointers);
}

// Runs `what` in a vectored handler of a fault, which the handler then continues. The
// handler is set after whatever `what` depends on, as a process sets it: the fault path
// prepares anew then.
void in_continued_fault(void (*what)()) {
  PVOID handler = AddVectoredExceptionHandler(1, run_and_read_42);
  ASSERT_NE(handler, nullptr);
  g_in_fault = what;
  EXPECT_EQ(kq_probe_read(nullptr), 42);
  g_in_fault = nullptr;
  RemoveVectoredExceptionHandler(handler);
}

// What a handler asks in a continued fault, answered as outside a fault from what the
// process prepared or published before it (the faulting thread may hold the locks and the
// database the usual answer needs). Into a buffer: a handler's allocations come from the
// crash heap, and nothing outside the fault frees them.
struct Asked {
  const char* what;
  void (*before)();                    // outside the fault
  void (*ask)(char* out, size_t size);  // inside it, and outside for comparison
  const char* answer;
};
const Asked* g_asked = nullptr;
char g_answer[512];

void narrow(const WCHAR* text, char* out, size_t size) {
  size_t i = 0;
  for (; text[i] && i + 1 < size; ++i) out[i] = static_cast<char>(text[i]);
  out[i] = 0;
}

void set_shutting_down(const char* value) {
  kq::machine::Transaction t(kq::machine::db());
  kq::machine::set_meta(t.conn(), "shutting_down", value);
  t.commit();
}

class FaultAnswers : public kq::testing::MachineTest {
 protected:
  std::string image_name() const override { return "win7-sp1-x86"; }
};

TEST_F(FaultAnswers, AHandlersCallsAnswerAsOutsideTheFault) {
  const Asked cases[] = {
      // The folder set last, for a relative path (a dump folder, say).
      {"current folder", [] { ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\ProgramData")); },
       [](char* out, size_t size) {
         WCHAR full[MAX_PATH] = {};
         GetFullPathNameW(L"crash\\dumps", MAX_PATH, full, nullptr);
         narrow(full, out, size);
       },
       "C:\\ProgramData\\crash\\dumps"},
      {"GetVersionExW", [] {},
       [](char* out, size_t size) {
         OSVERSIONINFOEXW v{};
         v.dwOSVersionInfoSize = sizeof v;
         const BOOL got = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v));
         std::snprintf(out, size, "%d %u.%u.%u sp%u", got, unsigned{v.dwMajorVersion}, unsigned{v.dwMinorVersion},
                       unsigned{v.dwBuildNumber}, unsigned{v.wServicePackMajor});
       },
       "1 6.1.7601 sp1"},
      {"RtlGetVersion", [] {},
       [](char* out, size_t size) {
         RTL_OSVERSIONINFOEXW v{};
         v.dwOSVersionInfoSize = sizeof v;
         const NTSTATUS got = RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v));
         std::snprintf(out, size, "%ld %u.%u.%u sp%u", static_cast<long>(got), unsigned{v.dwMajorVersion},
                       unsigned{v.dwMinorVersion}, unsigned{v.dwBuildNumber}, unsigned{v.wServicePackMajor});
       },
       "0 6.1.7601 sp1"},
      // As last read before the fault (the crash guard writes no dump while it shuts down).
      {"SM_SHUTTINGDOWN", [] { set_shutting_down("1"); },
       [](char* out, size_t size) { std::snprintf(out, size, "%d", GetSystemMetrics(SM_SHUTTINGDOWN)); }, "1"},
  };
  for (const Asked& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    char outside[sizeof g_answer] = {};
    c.ask(outside, sizeof outside);
    EXPECT_STREQ(outside, c.answer);
    g_answer[0] = 0;
    g_asked = &c;
    in_continued_fault([] { g_asked->ask(g_answer, sizeof g_answer); });
    g_asked = nullptr;
    EXPECT_STREQ(g_answer, c.answer);
  }
  set_shutting_down("0");
  EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN), 0);  // what a later fault answers
}

using CrashGround = kq::testing::ProcessMachineTest;

// A child started from a fault's handler (as a crash guard starts its dumper), which runs
// until it is ended, its standard input a pipe nobody writes.
WCHAR g_late_line[MAX_PATH + 32];
STARTUPINFOW g_late_startup;
PROCESS_INFORMATION g_late;
BOOL g_late_started;
UINT g_late_terminated_with;  // by the handler, right after it started it; 0: not

void start_late_child() {
  g_late_started = CreateProcessW(nullptr, g_late_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &g_late_startup, &g_late);
  if (g_late_started && g_late_terminated_with) TerminateProcess(g_late.hProcess, g_late_terminated_with);
}

// However a child started in a fault ends, its parent is told its code as the machine has
// it, and the machine records that end once it can, also when another connection held the
// database as the child ended (the next process to open the machine writes it).
TEST_F(CrashGround, ALateChildsEndIsToldAsTheMachineHasItAndRecorded) {
  const struct {
    const char* ended;
    UINT terminated_with;  // by the handler; 0: killed later, from outside, the database held
    DWORD code;
  } cases[] = {
      {"by TerminateProcess in the handler", 0x1234, 0x1234},
      {"killed with the database held elsewhere", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr;
    ASSERT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    const std::wstring line = child(L"wait-stdin");
    ASSERT_LT(line.size(), std::size(g_late_line));
    line.copy(g_late_line, line.size());
    g_late_line[line.size()] = 0;
    g_late_startup = STARTUPINFOW{};
    g_late_startup.cb = sizeof g_late_startup;
    g_late_startup.dwFlags = STARTF_USESTDHANDLES;
    g_late_startup.hStdInput = in_read;
    g_late_startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    g_late_startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    g_late = PROCESS_INFORMATION{};
    g_late_terminated_with = c.terminated_with;
    in_continued_fault(start_late_child);
    CloseHandle(in_read);
    ASSERT_TRUE(g_late_started);
    const auto pid = static_cast<pid_t>(g_late.dwProcessId);
    std::optional<kq::machine::Connection> holder;
    std::optional<kq::machine::Transaction> held;
    if (!c.terminated_with) {
      holder.emplace(root() + "/machine.db");
      held.emplace(*holder);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    EXPECT_EQ(WaitForSingleObject(g_late.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(g_late.hProcess, &code));
    EXPECT_EQ(code, c.code);
    held.reset();
    holder.reset();
    // Another process opens the machine.
    EXPECT_EQ(run_tool("kqmachine reg query 'HKLM\\SOFTWARE'"), 0);
    EXPECT_TRUE(kq::testing::eventually([&] {
      auto& q = kq::machine::db().prepare(
          "SELECT count(*) FROM processes WHERE pid=?1 AND parent_pid=?2 AND ended=1 AND exit_code=?3");
      q.bind(1, pid).bind(2, getpid()).bind(3, static_cast<int64_t>(c.code));
      const bool recorded = q.step() && q.int64(0) == 1;
      q.reset();
      return recorded;
    })) << "the machine has no end of it with its code";
    CloseHandle(in_write);
    CloseHandle(g_late.hThread);
    CloseHandle(g_late.hProcess);
  }
}

// A dump the handler asks for while files may grow no larger than 8 KiB (the disk full),
// then a write of its own to the same file.
HANDLE g_dump_file;
BOOL g_dumped;
rlimit g_file_limit;

void dump_cut_short_then_write() {
  g_dumped = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), g_dump_file, MiniDumpNormal, nullptr,
                               nullptr, nullptr);
  setrlimit(RLIMIT_FSIZE, &g_file_limit);
  DWORD written = 0;
  WriteFile(g_dump_file, "next", 4, &written, nullptr);
}

// The fault helper takes a dump it could not finish back to where it began: the file's
// size, and the offset it shares with the process, whose next write lands there.
TEST_F(CrashGround, ADumpCutShortIsTakenBackToWhereItBegan) {
  const std::wstring file = L"C:\\ProgramData\\cut-short.mdmp";
  g_dump_file = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(g_dump_file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(g_dump_file, "head", 4, &written, nullptr));
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &g_file_limit), 0);
  // The helper, started at the fault, has the same limit, and goes on past it (EFBIG).
  const auto xfsz = signal(SIGXFSZ, SIG_IGN);
  rlimit small = g_file_limit;
  small.rlim_cur = 8 * 1024;  // less than half a dump of this process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  g_dumped = TRUE;
  in_continued_fault(dump_cut_short_then_write);
  setrlimit(RLIMIT_FSIZE, &g_file_limit);
  signal(SIGXFSZ, xfsz);
  CloseHandle(g_dump_file);
  EXPECT_FALSE(g_dumped);
  std::ifstream in(host(file), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 8u);
  EXPECT_TRUE(bytes == "headnext") << bytes.substr(0, 16);
}

// On a thread of its own: a stack overflow is 0xC00000FD; a C++ exception nobody catches
// is 0xE06D7363 with the runtime's magic number. The filter sees each; the process then
// ends with the code.
TEST_F(CrashGround, UnhandledExceptionsOfAnyThreadReachTheFilter) {
  const struct {
    const wchar_t* how;
    std::string seen;
    DWORD code;
  } cases[] = {
      {L"overflow", "filter C00000FD 2 1\n", 0xC00000FD},
      {L"throw", "filter E06D7363 4 19930520\n", 0xE06D7363},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how, c.how + wcslen(c.how)));
    Child child = start(this->child(std::wstring(L"unhandled ") + c.how));
    EXPECT_EQ(read_all(child.out), c.seen);
    EXPECT_EQ(finish(child), c.code);
    close(child);
  }
}

// A thread asked for its registers (for a dump of its process) finds the request in its
// process's own table, by the slot the signal names: any process of the same user can
// queue that signal with any value, and a value is never taken for a pointer. Forged
// requests (slot 0, and 0x10) leave the process running, and its next dump asks its
// threads as before.
TEST_F(CrashGround, AForgedRegisterRequestLeavesTheProcessAsItWas) {
  Options options;
  options.stdin_pipe = true;
  Child child = start(this->child(L"self-dump C:\\ProgramData\\self.mdmp"), options);
  ASSERT_EQ(read_line(child.out), "ready");
  const std::string tasks = "/proc/" + std::to_string(child.pid) + "/task";
  for (const uintptr_t value : {uintptr_t{0}, uintptr_t{0x10}}) {
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      siginfo_t info{};
      info.si_signo = SIGRTMAX - 2;
      info.si_code = SI_QUEUE;
      info.si_pid = static_cast<pid_t>(child.pid);  // as if the process asked itself
      info.si_uid = getuid();
      info.si_value.sival_ptr = reinterpret_cast<void*>(value);
      const auto tid = std::stol(entry.path().filename().string());
      EXPECT_EQ(syscall(SYS_rt_tgsigqueueinfo, child.pid, tid, SIGRTMAX - 2, &info), 0) << tid;
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(child.in, "\n", 1, &written, nullptr));
  EXPECT_EQ(read_line(child.out), "dumped 1");
  CloseHandle(child.in);
  child.in = nullptr;
  EXPECT_EQ(finish(child), 0u);
  close(child);
}

// Beyond what the system keeps for every process, another process's memory is its own.
TEST_F(CrashGround, AnotherProcesssMemoryReadsAsItIs) {
  Options options;
  options.stdin_pipe = true;
  Child child = start(this->child(L"memory kept-text"), options);
  const auto address = std::strtoull(read_line(child.out).c_str(), nullptr, 16);
  ASSERT_NE(address, 0u);
  HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, child.pid);
  ASSERT_NE(process, nullptr);
  char text[10] = {};
  SIZE_T got = 0;
  EXPECT_TRUE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), text, 9, &got));
  EXPECT_EQ(got, 9u);
  EXPECT_STREQ(text, "kept-text");
  // Nothing is mapped at the bottom of the address space.
  EXPECT_FALSE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(0x1000), text, 9, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  CloseHandle(child.in);
  child.in = nullptr;
  EXPECT_EQ(finish(child), 0u);
  // A process that ended is not read, whatever took its place.
  EXPECT_FALSE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), text, 9, &got));
  CloseHandle(process);
  close(child);
}

// A new file or folder whose protected DACL admits only LocalSystem, Administrators and
// the owner is the machine owner's alone on the host; one that lets others in is not.
TEST_F(CrashGround, WhatOnlyTheSystemMayOpenIsTheOwnersAloneOnTheHost) {
  const struct {
    const wchar_t* descriptor;
    unsigned file_mode, folder_mode;
  } cases[] = {
      {L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)", 0600, 0700},
      {L"D:P(A;;FA;;;SY)", 0600, 0700},
      {L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FR;;;BU)", 0644, 0755},
      {L"D:(A;CIOI;FA;;;SY)", 0644, 0755},  // inherits the rest of its folder's
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.descriptor).size());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.descriptor, SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    const std::wstring folder = L"C:\\ProgramData\\guarded" + std::to_wstring(++n);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &security));
    const std::wstring file = folder + L"\\file.bin";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    LocalFree(descriptor);
    struct stat st {};
    ASSERT_EQ(stat(host(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.folder_mode);
    ASSERT_EQ(stat(host(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.file_mode);
  }
}

}  // namespace
