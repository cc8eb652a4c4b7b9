// The program the unhandled-crash tests start: installs the crash guard and crashes one
// way per run.
//   crash_child <dump folder> fault         one null write, under the filter and the
//                                           vectored handler alone
//   crash_child <dump folder> fault-twice   the same; another thread faults while the
//                                           first dumps
// The crash table's modes install the guard as the service does (flags 1007, limit 3),
// with two idle threads beside the crashing one:
//   null-write, null-write-thread           a write through a null pointer, on the
//                                           installing thread or on a std::thread
//   overflow, overflow-create-thread, overflow-std-thread
//                                           endless recursion, on the installing thread,
//                                           a CreateThread thread or a std::thread
//   throw, throw-thread                     an uncaught std::runtime_error, on the
//                                           installing thread or on a std::thread
//   divide                                  an integer division by zero
//   callback-crash                          a null write whose dump's after-dump callback
//                                           writes through a null pointer again
//   divide-callback-crash                   the same after a division by zero
//   callback-hang                           a null write whose after-dump callback never
//                                           returns
//   in-allocator                            a write through a null pointer by a thread that
//                                           holds the C library's heap lock (malloc_stats
//                                           writing to a standard error that faults)
//   use-after-free                          a write into a freed block that makes the next
//                                           malloc fault inside the C library
//   small-altstack-8k, small-altstack-16k   endless recursion on a std::thread that gave
//                                           itself an alternate signal stack of that size
//   overflow-push                           endless recursion whose calls' pushes fault
//                                           just below the stack pointer
//   jump-to-stack                           a call into a buffer on the stack
//   abort                                   abort()
//   null-write-four-threads                 a write through a null pointer on four
//                                           std::threads at once
//   <mode>-on-go                            any of these once the event "Global\crash_child_go"
//                                           is set (30 seconds at most)
//   overflow-push-thread                    overflow-push on a std::thread
//   overflow-stop-helper                    endless recursion; the first vectored handler
//                                           stops (SIGSTOP) the children the faulting thread
//                                           started, the fault helper among them
//   in-handle-table                         a fault in the allocation that grows the handle
//                                           table (its lock held), inside CreateEventW
//   in-handle-table-wait                    the same, a first vectored handler waiting on
//                                           an event made before the fault
//   in-database-write                       a fault in an allocation inside a registry write
//                                           (the machine database's write lock held)
//   overflow-in-database-write              the same, the allocation recursing endlessly
//   registry-bad-data                       a registry write whose data runs into memory
//                                           nobody may read
//   held-file-hang                          a null write whose first vectored handler makes
//                                           "held.mdmp" in the dump folder and never returns
//   vfork-fault                             a vfork child faults before exec; once it is
//                                           gone (by its fault's signal, else the program
//                                           exits with 6), a null write
//   in-database-commit                      a fault inside SQLite as a registry write
//                                           commits: in its third write to the database's
//                                           log, its first frame written, the log locked
//   in-environment                          a fault in the allocation of a variable's copy
//                                           inside SetEnvironmentVariableW (the
//                                           environment's lock held)
//   stderr-held                             a null write while another thread holds
//                                           standard error's stream lock for good
//   fork-fault                              while another thread writes the registry, a
//                                           forked child (no exec) writes its pid as
//                                           GetProcessId(GetCurrentProcess()) gives it into
//                                           "forked.pid" in the dump folder and faults;
//                                           once it is gone the program exits with 42
//   fork-fault-when-told                    the same, the copy faulting once "fault.now"
//                                           is in the dump folder
//   full-folder                             a null write with files limited to 64 KiB (no
//                                           dump fits); the after-dump callback writes how
//                                           many dumps the folder holds then into
//                                           "after-dump.txt" there
//   in-sqlite-allocator[-<n>]               a fault inside SQLite's allocator (its memory
//                                           methods wrapped before SQLite starts, its
//                                           memory statistics on: its process-wide memory
//                                           mutex held), in the n-th SQLite allocation
//                                           (default 1) of registry writes
//   in-sqlite-lock                          a fault inside a lock call of SQLite (its
//                                           fcntl, through its VFS's system-call hook,
//                                           a file's or the shared memory's mutex held),
//                                           the second one of registry writes
//   stderr-full                             a null write while standard error is a full
//                                           pipe nobody reads and another thread is blocked
//                                           writing to it
//   throw-stderr-full                       the same with an uncaught std::runtime_error
//                                           instead of the null write
//   raise-stdout-full                       standard output so, a line still in its stdio
//                                           buffer, and a noncontinuable exception
//                                           0xE0000042 raised
// The database modes (in-database-write, overflow-in-database-write, in-database-commit)
// have a first vectored handler read a registry value, as a product's handler may, and
// write what the read returned into "handler.txt" in the dump folder.
// The functions that crash carry C names, so that a test finds them in the symbol table.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"

extern "C" {

// Values the compiler cannot see through: a write through a pointer it knows is null
// may be dropped as undefined.
volatile int kq_crash_zero = 0;
volatile bool kq_crash_never = false;
int* volatile kq_crash_null = nullptr;

__attribute__((noinline)) void kq_crash_null_write() { *kq_crash_null = 1; }

__attribute__((noinline)) void kq_crash_in_callback() { *kq_crash_null = 2; }

__attribute__((noinline)) int kq_crash_overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (kq_crash_never) return 0;
  return kq_crash_overflow(depth + 1) + frame[0];
}

__attribute__((noinline)) int kq_crash_divide() { return 100 / kq_crash_zero; }

__attribute__((noinline)) void kq_crash_throw() {
  if (!kq_crash_never) throw std::runtime_error("nobody catches this");
}

// A line left in standard output's stdio buffer, then an exception of the program's own
// that nobody may continue from.
__attribute__((noinline)) void kq_crash_raise() {
  std::printf("a line still in stdio's buffer\n");
  RaiseException(0xE0000042, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// Standard error's writer while malloc_stats holds the heap lock: faults once (what the
// crash path writes there later passes).
__attribute__((noinline)) ssize_t kq_crash_in_allocator(void*, const char*, size_t size) {
  static bool faulted = false;
  if (!faulted) {
    faulted = true;
    *kq_crash_null = 3;
  }
  return static_cast<ssize_t>(size);
}

// The C library's allocator through pointers the compiler cannot see through: it may
// drop an allocation it sees unused.
void* (*volatile kq_crash_allocate)(size_t) = std::malloc;
void (*volatile kq_crash_release)(void*) = std::free;

// A freed block too large for the per-thread cache goes to the heap's unsorted list; its
// back link, overwritten after the free, sends the next malloc that walks the list to an
// address nobody mapped, with the heap lock held.
__attribute__((noinline)) void kq_crash_use_after_free() {
  void* block = kq_crash_allocate(0x500);
  void* keep = kq_crash_allocate(0x500);  // so the block does not merge with the heap's top
  kq_crash_release(block);
  static_cast<void* volatile*>(block)[1] = reinterpret_cast<void*>(0x1000);
  kq_crash_release(kq_crash_allocate(0x500));
  kq_crash_release(keep);
}

// Each call pushes its return address and nothing else: the push that meets the guard
// faults just below the stack pointer.
__attribute__((naked, noinline)) void kq_crash_push_overflow() { asm("call kq_crash_push_overflow"); }

// The calling thread's allocations of at least this many bytes fault (0: none), once: armed
// just before a call of the stand-in, it makes that call fault where it allocates, with
// whatever it holds then.
thread_local size_t kq_crash_allocation_limit = 0;
// The faulting allocation recurses until the stack runs out instead.
thread_local bool kq_crash_allocation_overflows = false;

__attribute__((noinline)) void kq_crash_in_allocation() {
  if (kq_crash_allocation_overflows) kq_crash_overflow(0);
  *kq_crash_null = 4;
}

// SQLite's writes to files (its unix VFS's pwrite64) go through this. Armed with a count,
// the write to a write-ahead log that brings it to 0 faults, inside SQLite's commit.
using kq_crash_pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
kq_crash_pwrite_fn kq_crash_real_pwrite = nullptr;
thread_local int kq_crash_log_writes = 0;

static bool kq_crash_is_log(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 4 && std::memcmp(path + n - 4, "-wal", 4) == 0;
}

__attribute__((noinline)) ssize_t kq_crash_in_log_write(int fd, const void* data, size_t size, off_t at) {
  if (kq_crash_log_writes > 0 && kq_crash_is_log(fd) && --kq_crash_log_writes == 0) *kq_crash_null = 5;
  return kq_crash_real_pwrite(fd, data, size, at);
}

// SQLite's memory methods as they were, and the wrappers set in their place. Armed with a
// count, the SQLite allocation of the thread that brings it to 0 faults, inside SQLite's
// allocator.
sqlite3_mem_methods kq_crash_sqlite_memory;
thread_local int kq_crash_sqlite_allocations = 0;

__attribute__((noinline)) void kq_crash_in_sqlite_allocation() {
  if (kq_crash_sqlite_allocations > 0 && --kq_crash_sqlite_allocations == 0) *kq_crash_null = 6;
}

void* kq_crash_sqlite_malloc(int size) {
  kq_crash_in_sqlite_allocation();
  return kq_crash_sqlite_memory.xMalloc(size);
}

void* kq_crash_sqlite_realloc(void* block, int size) {
  kq_crash_in_sqlite_allocation();
  return kq_crash_sqlite_memory.xRealloc(block, size);
}

// SQLite's fcntl (its unix VFS's locks go through it). Armed with a count, the lock call
// of the thread that brings it to 0 faults.
using kq_crash_fcntl_fn = int (*)(int, int, ...);
kq_crash_fcntl_fn kq_crash_real_fcntl = nullptr;
thread_local int kq_crash_lock_calls = 0;

__attribute__((noinline)) int kq_crash_in_lock_call(int fd, int op, ...) {
  va_list args;
  va_start(args, op);
  void* argument = va_arg(args, void*);
  va_end(args);
  if ((op == F_SETLK || op == F_SETLKW) && kq_crash_lock_calls > 0 && --kq_crash_lock_calls == 0) *kq_crash_null = 7;
  return kq_crash_real_fcntl(fd, op, argument);
}

__attribute__((noinline)) void kq_crash_jump_to_stack() {
  volatile unsigned char code[16] = {0xC3};  // ret, on a stack nothing may run
  reinterpret_cast<void (*)()>(const_cast<unsigned char*>(code))();
}

}  // extern "C"

// The program's own allocation functions, exported (CMakeLists.txt): the libraries' growing
// containers allocate through them too.
void* operator new(size_t size) {
  if (kq_crash_allocation_limit && size >= kq_crash_allocation_limit) {
    kq_crash_allocation_limit = 0;
    kq_crash_in_allocation();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace {

HANDLE g_second_seen = nullptr;
std::atomic<DWORD> g_second_thread{0};

// First in the chain: tells the dumping thread that the second fault was raised.
LONG CALLBACK watch_second(PEXCEPTION_POINTERS) {
  if (GetCurrentThreadId() == g_second_thread) SetEvent(g_second_seen);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI fault(LPVOID) {
  g_second_thread = GetCurrentThreadId();
  kq_crash_in_callback();
  return 0;
}

DWORD WINAPI overflow(LPVOID) { return static_cast<DWORD>(kq_crash_overflow(0)); }

std::wstring g_folder;

// Leaves `text` in the file `name` of the folder, for the test to read.
void tell(const std::wstring& folder, const wchar_t* name, const std::string& text) {
  HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // the test finds no file and says so
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Makes a dump's file and hangs before anything fills it.
LONG CALLBACK make_file_and_hang(PEXCEPTION_POINTERS) {
  CreateFileW((g_folder + L"\\held.mdmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
              nullptr);
  Sleep(INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Stops every process the calling thread started: a fault helper that hangs at its start.
LONG CALLBACK stop_children(PEXCEPTION_POINTERS) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(syscall(SYS_gettid)));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EXCEPTION_CONTINUE_SEARCH;
  char text[256] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  for (char* at = text; n > 0 && *at;) {
    char* end = nullptr;
    const long child = std::strtol(at, &end, 10);
    if (end == at) break;
    kill(static_cast<pid_t>(child), SIGSTOP);
    at = end;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// The two earlier modes, with the filter and the vectored handler only.
int plain(const std::wstring& folder, const char* mode) {
  const auto& guard = tyk::crashguard::g_crashGuardModule;
  if (guard->Install(folder, tyk::crashguard::kInstallFilter | tyk::crashguard::kInstallVectored, 3) !=
      tyk::crashguard::kInstalledInternal)
    return 3;
  std::unique_ptr<tyk::crashguard::CrashGuardCallback> callback;
  if (std::strcmp(mode, "fault-twice") == 0) {
    g_second_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(1, watch_second);
    callback = guard->AddCallback([] {
      CloseHandle(CreateThread(nullptr, 0, fault, nullptr, 0, nullptr));
      WaitForSingleObject(g_second_seen, 30000);
    });
  }
  kq_crash_null_write();
  return 0;
}

// On a thread of its own, the crash ends the process before the join returns.
template <class F>
void on_std_thread(F crash) {
  std::thread(crash).join();
}

// The thread's own alternate signal stack, as a library may set it, then endless recursion.
template <size_t Size>
void overflow_on_small_alternate_stack() {
  static char memory[Size];
  stack_t own{};
  own.ss_sp = memory;
  own.ss_size = Size;
  sigaltstack(&own, nullptr);
  kq_crash_overflow(0);
}

HANDLE g_older = nullptr;

// Reads a registry value, as a product's handler may, and tells what the read returned.
LONG CALLBACK read_registry(PEXCEPTION_POINTERS) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    DWORD value = 0, size = sizeof value;
    status = RegQueryValueExW(key, L"Read", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
  }
  tell(g_folder, L"handler.txt", std::to_string(status));
  return EXCEPTION_CONTINUE_SEARCH;
}

// Waits on a handle of the table the fault may have come inside.
LONG CALLBACK wait_on_older(PEXCEPTION_POINTERS) {
  WaitForSingleObject(g_older, 0);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Events until the handle table grows: the growth's allocation (a slot a handle, far more
// than an event's own allocations) faults, with the table's lock held.
void fault_in_handle_table() {
  for (int i = 0; i < 100000; ++i) {
    kq_crash_allocation_limit = 1024;
    CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
}

// A binary value larger than anything else the write allocates: its copy faults, with the
// write's transaction open.
void fault_in_database_write() {
  static const std::vector<BYTE> value(256 * 1024, 0x5A);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqCrashChild", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  kq_crash_allocation_limit = value.size();
  RegSetValueExW(key, L"Large", 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

// The value's last bytes lie in a page nobody may read.
void fault_in_registry_data() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqCrashChild", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  auto* pages = static_cast<BYTE*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED || mprotect(pages + 4096, 4096, PROT_NONE) != 0) return;
  RegSetValueExW(key, L"Torn", 0, REG_BINARY, pages + 4096 - 64, 128);
}

// The child shares this process's memory until it ends, by its fault's own signal; the
// parent goes on after that.
void fault_in_vfork_child() {
  const pid_t child = vfork();
  if (child == 0) {
    kq_crash_null_write();
    _exit(5);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
    ExitProcess(6);
  kq_crash_null_write();
}

// A registry write of several pages, its commit's third write to the log faulting.
void fault_in_database_commit() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
  kq_crash_real_pwrite = reinterpret_cast<kq_crash_pwrite_fn>(vfs->xGetSystemCall(vfs, "pwrite64"));
  if (!kq_crash_real_pwrite ||
      vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(kq_crash_in_log_write)) != SQLITE_OK)
    return;
  static const std::vector<BYTE> value(64 * 1024, 0x5A);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqCrashChild", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  kq_crash_log_writes = 3;
  RegSetValueExW(key, L"Committed", 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

// SQLite's memory methods wrapped, before anything of the process starts SQLite; with its
// memory statistics on, every allocation runs under its memory mutex. False when SQLite
// was started already.
bool wrap_sqlite_memory() {
  static sqlite3_mem_methods wrapped;
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &kq_crash_sqlite_memory) != SQLITE_OK) return false;
  wrapped = kq_crash_sqlite_memory;
  wrapped.xMalloc = kq_crash_sqlite_malloc;
  wrapped.xRealloc = kq_crash_sqlite_realloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK &&
         sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK;
}

// Registry writes until one faults where the armed hook says (a write of a value allocates
// in SQLite and takes its locks).
void fault_in_sqlite(bool in_lock_call, int count) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqCrashChild", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  if (in_lock_call) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    kq_crash_real_fcntl = reinterpret_cast<kq_crash_fcntl_fn>(vfs->xGetSystemCall(vfs, "fcntl"));
    if (!kq_crash_real_fcntl ||
        vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(kq_crash_in_lock_call)) != SQLITE_OK)
      return;
    kq_crash_lock_calls = count;
  } else {
    kq_crash_sqlite_allocations = count;
  }
  for (DWORD i = 0; i < 10000; ++i)
    RegSetValueExW(key, L"Counted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
}

// Standard error (fd 2) or output (fd 1) a pipe nobody reads, full, and another thread
// blocked writing to it; then `crash`.
void crash_with_full_pipe(int fd, void (*crash)()) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0 || dup2(pipe_ends[1], fd) != fd) return;
  close(pipe_ends[1]);
  // The read end stays open and unread. Filled through a description of its own.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int filler = open(proc, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return;
  static const char block[4096] = {};
  while (write(filler, block, sizeof block) > 0) {
  }
  close(filler);
  std::atomic<bool> writing{false};
  std::thread([&writing, fd] {
    writing = true;
    static const char line[] = "a line nobody reads\n";
    for (;;) (void)!write(fd, line, sizeof line - 1);
  }).detach();
  while (!writing) Sleep(1);
  Sleep(100);  // into its write, which waits for room
  crash();
}

// A variable's value larger than anything else the call allocates: its copy faults.
void fault_in_environment() {
  static const std::wstring value(64 * 1024, L'x');
  kq_crash_allocation_limit = value.size() * sizeof(wchar_t);
  SetEnvironmentVariableW(L"KQ_CRASH_LARGE", value.c_str());
}

// Another thread takes standard error's stream and keeps it.
void fault_with_stderr_held() {
  std::atomic<bool> held{false};
  std::thread([&held] {
    flockfile(stderr);
    held = true;
    for (;;) pause();
  }).detach();
  while (!held) Sleep(1);
  kq_crash_null_write();
}

// The forked copy tells its pid, then faults; the parent goes on once it is gone. Another
// thread of the parent writes the registry all the while (the copy's SQLite state is
// copied in the middle of its calls).
void fault_in_forked_child(const std::wstring& folder, bool when_told) {
  std::atomic<bool> writing{true};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqCrashChild", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    for (DWORD i = 0; writing; ++i) {
      RegSetValueExW(key, L"Busy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
      ++writes;
    }
    RegCloseKey(key);
  });
  while (writes < 10) Sleep(1);
  const pid_t child = fork();
  if (child == 0) {
    tell(folder, L"forked.pid", std::to_string(GetProcessId(GetCurrentProcess())));
    while (when_told && GetFileAttributesW((folder + L"\\fault.now").c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    kq_crash_null_write();
    _exit(5);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  writing = false;
  writer.join();
  ExitProcess(42);
}

// Writes how many dumps the folder holds into "after-dump.txt" there.
void tell_dumps_in_folder() {
  int dumps = 0;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((g_folder + L"\\*.mdmp").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do ++dumps;
    while (FindNextFileW(search, &found));
    FindClose(search);
  }
  tell(g_folder, L"after-dump.txt", std::to_string(dumps));
}

// No file may grow past 64 KiB (nor a dump be written whole); what passes the limit
// fails with EFBIG, no signal.
void fault_with_full_folder() {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
  kq_crash_null_write();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::wstring folder(argv[1], argv[1] + std::strlen(argv[1]));
  std::string mode = argv[2];
  // Before anything of the guard or the system starts SQLite.
  if (mode.rfind("in-sqlite-allocator", 0) == 0 && !wrap_sqlite_memory()) return 7;
  CreateDirectoryW(folder.c_str(), nullptr);
  if (mode == "fault" || mode == "fault-twice") return plain(folder, argv[2]);

  const auto& guard = tyk::crashguard::g_crashGuardModule;
  // Registered with a dumper that listens, or on its own.
  const int installed = guard->Install(folder, 1007, 3);
  if (installed != tyk::crashguard::kInstalledInternal && installed != tyk::crashguard::kInstalledExternal) return 3;
  HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> idlers;
  for (int i = 0; i < 2; ++i) {
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    idlers.emplace_back([idle, started] {
      SetEvent(started);
      WaitForSingleObject(idle, INFINITE);
    });
    WaitForSingleObject(started, INFINITE);
    CloseHandle(started);
  }
  const std::string on_go = "-on-go";
  if (mode.size() > on_go.size() && mode.compare(mode.size() - on_go.size(), on_go.size(), on_go) == 0) {
    mode.erase(mode.size() - on_go.size());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\crash_child_go");
    WaitForSingleObject(go, 30000);
  }
  std::unique_ptr<tyk::crashguard::CrashGuardCallback> callback;
  if (mode.find("database") != std::string::npos) {
    g_folder = folder;
    AddVectoredExceptionHandler(1, read_registry);
  }
  if (mode == "null-write") {
    kq_crash_null_write();
  } else if (mode == "null-write-thread") {
    on_std_thread(kq_crash_null_write);
  } else if (mode == "overflow") {
    kq_crash_overflow(0);
  } else if (mode == "overflow-create-thread") {
    HANDLE thread = CreateThread(nullptr, 0, overflow, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  } else if (mode == "overflow-std-thread") {
    on_std_thread([] { kq_crash_overflow(0); });
  } else if (mode == "throw") {
    kq_crash_throw();
  } else if (mode == "throw-thread") {
    on_std_thread(kq_crash_throw);
  } else if (mode == "divide") {
    return kq_crash_divide();
  } else if (mode == "callback-crash") {
    callback = guard->AddCallback([] { kq_crash_in_callback(); });
    kq_crash_null_write();
  } else if (mode == "divide-callback-crash") {
    callback = guard->AddCallback([] { kq_crash_in_callback(); });
    return kq_crash_divide();
  } else if (mode == "callback-hang") {
    callback = guard->AddCallback([] { Sleep(INFINITE); });
    kq_crash_null_write();
  } else if (mode == "in-allocator") {
    cookie_io_functions_t io{nullptr, kq_crash_in_allocator, nullptr, nullptr};
    FILE* faulting = fopencookie(nullptr, "w", io);
    setvbuf(faulting, nullptr, _IONBF, 0);
    stderr = faulting;
    malloc_stats();
  } else if (mode == "use-after-free") {
    kq_crash_use_after_free();
  } else if (mode == "small-altstack-8k") {
    on_std_thread(overflow_on_small_alternate_stack<8 * 1024>);
  } else if (mode == "small-altstack-16k") {
    on_std_thread(overflow_on_small_alternate_stack<16 * 1024>);
  } else if (mode == "overflow-push") {
    kq_crash_push_overflow();
  } else if (mode == "held-file-hang") {
    g_folder = folder;
    AddVectoredExceptionHandler(1, make_file_and_hang);
    kq_crash_null_write();
  } else if (mode == "overflow-stop-helper") {
    AddVectoredExceptionHandler(1, stop_children);
    kq_crash_overflow(0);
  } else if (mode == "overflow-push-thread") {
    on_std_thread(kq_crash_push_overflow);
  } else if (mode == "in-handle-table") {
    fault_in_handle_table();
  } else if (mode == "in-handle-table-wait") {
    g_older = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(1, wait_on_older);
    fault_in_handle_table();
  } else if (mode == "in-database-write") {
    fault_in_database_write();
  } else if (mode == "overflow-in-database-write") {
    kq_crash_allocation_overflows = true;
    fault_in_database_write();
  } else if (mode == "registry-bad-data") {
    fault_in_registry_data();
  } else if (mode == "vfork-fault") {
    fault_in_vfork_child();
  } else if (mode == "in-database-commit") {
    fault_in_database_commit();
  } else if (mode == "in-environment") {
    fault_in_environment();
  } else if (mode.rfind("in-sqlite-allocator", 0) == 0) {
    const std::string count = mode.substr(std::strlen("in-sqlite-allocator"));
    fault_in_sqlite(false, count.empty() ? 1 : std::atoi(count.c_str() + 1));
  } else if (mode == "in-sqlite-lock") {
    fault_in_sqlite(true, 2);
  } else if (mode == "stderr-full") {
    crash_with_full_pipe(2, kq_crash_null_write);
  } else if (mode == "throw-stderr-full") {
    crash_with_full_pipe(2, kq_crash_throw);
  } else if (mode == "raise-stdout-full") {
    crash_with_full_pipe(1, kq_crash_raise);
  } else if (mode == "stderr-held") {
    fault_with_stderr_held();
  } else if (mode == "fork-fault" || mode == "fork-fault-when-told") {
    fault_in_forked_child(folder, mode == "fork-fault-when-told");
  } else if (mode == "full-folder") {
    g_folder = folder;
    callback = guard->AddCallback([] { tell_dumps_in_folder(); });
    fault_with_full_folder();
  } else if (mode == "jump-to-stack") {
    kq_crash_jump_to_stack();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "null-write-four-threads") {
    std::atomic<int> ready{0};
    std::vector<std::thread> crashing;
    for (int i = 0; i < 4; ++i)
      crashing.emplace_back([&ready] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        kq_crash_null_write();
      });
    for (auto& thread : crashing) thread.join();
  } else {
    return 2;
  }
  // Not reached: each mode ends the process.
  SetEvent(idle);
  for (auto& idler : idlers) idler.join();
  return 4;
}
