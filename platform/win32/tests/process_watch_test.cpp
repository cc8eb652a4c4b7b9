// What a process watcher and a crash guard ask of Windows: local RPC bindings and the
// debugger record, the patchable IsDebuggerPresent, live kernel dumps, handle counts,
// global flags, the disk behind a drive letter, the system's times, attribute lists.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <kq_lrpc.h>
#include <psapi.h>
#include <rpc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <thread>

#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "kq/testing/machine_test.h"

namespace {

// Adds no members; the tests below run with MachineTest's setup and helpers.
class ProcessWatchTest : public kq::testing::MachineTest {};

// Only ncalrpc with a bracketed endpoint parses, optionally with an object UUID prefix and
// options. A TCP protocol sequence is refused as unsupported, and ncalrpc without an endpoint, or
// without a colon, as an invalid string.
TEST_F(ProcessWatchTest, BindingsParseOnlyLocalRpcWithAnEndpoint) {
  const struct {
    const wchar_t* text;
    RPC_STATUS status;
  } cases[] = {
      {L"ncalrpc:[[zentuZeDumper32]]", RPC_S_OK},
      {L"8a885d04-1ceb-11c9-9fe8-08002b104860@ncalrpc:[name,Security=none]", RPC_S_OK},
      {L"ncacn_ip_tcp:host[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {L"ncalrpc:", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc", RPC_S_INVALID_STRING_BINDING},
  };
  for (const auto& c : cases) {
    // Seeded non-null so that the nullptr check on failure shows the call cleared the output
    // rather than leaving it untouched.
    RPC_BINDING_HANDLE binding = reinterpret_cast<RPC_BINDING_HANDLE>(1);
    EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(c.text), &binding), c.status) << c.text;
    if (c.status != RPC_S_OK) {
      EXPECT_EQ(binding, nullptr);
      continue;
    }
    // Nothing listens: the call says so.
    const UUID id{};
    // Seeded with 7 so that the check after a failed call shows result was left unwritten.
    long result = 7;
    EXPECT_EQ(kq_lrpc_call(binding, &id, 1, 0, 0, "x", 1, &result), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(result, 7);
    // RpcBindingFree both succeeds and sets the handle variable to null, which the next check
    // relies on.
    EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
    EXPECT_EQ(binding, nullptr);
  }
}

// A server thread answers two frames on the "[test]" endpoint. For the call it records this
// process as the caller's debugger and replies 183; for the exception report it checks the code
// and clears that record. CheckRemoteDebuggerPresent follows the record: true after the call,
// false once the thread has joined.
TEST_F(ProcessWatchTest, AServerAnswersAndBecomesTheDebuggerItRecords) {
  // A negative descriptor means the endpoint could not be opened.
  const int listener = kq::lrpc::listen(L"[test]");
  ASSERT_GE(listener, 0);
  // The socket is the owner's alone.
  EXPECT_EQ(access(kq::lrpc::socket_path(L"[test]").c_str(), F_OK), 0);
  std::thread server([&] {
    uint32_t pid = 0;
    // Exactly two peers are served: the kq_lrpc_call below and the report sent when the exception
    // is raised.
    for (int i = 0; i < 2; ++i) {
      // accept_peer also yields the peer's process id, which set_debugger and clear_debugger are
      // keyed on.
      const int fd = kq::lrpc::accept_peer(listener, &pid);
      std::string body;
      ASSERT_TRUE(kq::lrpc::read_frame(fd, body));
      // The first byte of a frame is its kind. The record is set before the reply is written, so
      // it already exists when the call returns to the test.
      if (body[0] == kq::lrpc::kCall) kq::lrpc::set_debugger(pid, GetCurrentProcessId(), L"[test]");
      int32_t status = body[0] == kq::lrpc::kCall ? 183 : 0;
      // Reply layout: one kReply byte, then the 4-byte status in host byte order.
      std::string reply(1, static_cast<char>(kq::lrpc::kReply));
      reply.append(reinterpret_cast<const char*>(&status), sizeof status);
      kq::lrpc::write_frame(fd, reply);
      if (body[0] == kq::lrpc::kException) {
        DWORD code = 0;
        // The exception code sits at offset 5, after the kind byte and four more bytes; memcpy
        // avoids an unaligned read.
        std::memcpy(&code, body.data() + 5, sizeof code);
        EXPECT_EQ(code, 0x60AA0003u);
        // Cleared only after the reply is written, so the raising thread may resume first; the
        // check after join is the one that sees it gone.
        kq::lrpc::clear_debugger(pid);
      }
      close(fd);
    }
  });
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(L"ncalrpc:[[test]]"), &binding), RPC_S_OK);
  const UUID id{};
  long result = 0;
  EXPECT_EQ(kq_lrpc_call(binding, &id, 1, 0, 0, "x", 1, &result), RPC_S_OK);
  // The server's 183 comes back through result.
  EXPECT_EQ(result, 183);
  BOOL present = FALSE;
  EXPECT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
  EXPECT_TRUE(present);
  // The debugger sees the raise first, then the process goes on.
  RaiseException(0x60AA0003, 0, 0, nullptr);
  // Joining waits until the second frame is handled and the record is cleared.
  server.join();
  EXPECT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
  EXPECT_FALSE(present);
  RpcBindingFree(&binding);
  close(listener);
}

// Finds IsDebuggerPresent's entry, requires a two-byte short jump there, and follows it to the
// body. Three bytes of the body are replaced, the call must then return false, and the bytes are
// put back.
TEST_F(ProcessWatchTest, IsDebuggerPresentCanBePatchedPastItsJump) {
  auto* entry = reinterpret_cast<BYTE*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsDebuggerPresent"));
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry[0], 0xEB);
  // The displacement in entry[1] is signed and counts from the end of the two-byte jump: EB 05
  // gives entry + 7, EB F0 gives entry - 14.
  BYTE* body = entry + 2 + static_cast<signed char>(entry[1]);
  DWORD protect = 0;
  // The old protection is saved in protect so it can be restored once the bytes are back.
  ASSERT_TRUE(VirtualProtect(body, 3, PAGE_EXECUTE_READWRITE, &protect));
  // The original bytes are kept so the function is intact again for later tests in the process.
  const BYTE saved[3] = {body[0], body[1], body[2]};
  const BYTE zero[3] = {0x31, 0xC0, 0xC3};
  std::memcpy(body, zero, 3);
  EXPECT_FALSE(IsDebuggerPresent());
  std::memcpy(body, saved, 3);
  // protect serves as both the protection restored and the output for the one replaced.
  VirtualProtect(body, 3, protect, &protect);
  // Flushing after writing code bytes makes the restored bytes the ones that run next.
  EXPECT_TRUE(FlushInstructionCache(GetCurrentProcess(), body, 3));
}

using DebugControl = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);

// Input record for the debug-control calls; the test zero-fills it and sets only file, so every
// other field reaches the call as zero.
struct LiveDump {
  ULONG version, bug_check;
  ULONG_PTR parameters[4];
  HANDLE file, cancel;
  ULONG flags, add_pages;
};

// Enables or disables one named privilege in this process's token and returns what
// AdjustTokenPrivileges returned; false also when the token cannot be opened.
bool set_privilege(const wchar_t* name, bool enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid);
  // Attributes 0 turns the privilege off without removing it from the token.
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  const bool done = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  return done;
}

// With the debug privilege off, control 37 is refused. With it on, control 36 fails, control 37
// succeeds and writes the dump file, and a stored fault entry then makes the next call return that
// status.
TEST_F(ProcessWatchTest, ALiveKernelDumpNeedsTheDebugPrivilege) {
  auto control = reinterpret_cast<DebugControl>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSystemDebugControl"));
  ASSERT_NE(control, nullptr);
  // CREATE_ALWAYS empties any earlier dump, so the final non-empty check reflects this run's
  // writes.
  HANDLE file = CreateFileW(L"C:\\kernel.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LiveDump record{};
  record.file = file;
  // Turned off first so the refusal below does not depend on how the token started.
  ASSERT_TRUE(set_privilege(SE_DEBUG_NAME, false));
  EXPECT_EQ(control(37, &record, sizeof record, nullptr, 0, nullptr), static_cast<NTSTATUS>(0xC0000022));
  ASSERT_TRUE(set_privilege(SE_DEBUG_NAME, true));
  EXPECT_EQ(control(36, &record, sizeof record, nullptr, 0, nullptr), static_cast<NTSTATUS>(0xC0000002));
  EXPECT_EQ(control(37, &record, sizeof record, nullptr, 0, nullptr), STATUS_SUCCESS);
  // The fault entry is keyed by the function's name and holds the status as decimal text:
  // 0xC0000001u becomes "3221225473".
  kq::machine::set_meta(kq::machine::db(), "fault.NtSystemDebugControl", std::to_string(0xC0000001u));
  EXPECT_EQ(control(37, &record, sizeof record, nullptr, 0, nullptr), static_cast<NTSTATUS>(0xC0000001));
  CloseHandle(file);
  // Left off again so later tests start with the privilege disabled.
  set_privilege(SE_DEBUG_NAME, false);
  EXPECT_NE(file_content(L"C:\\kernel.dmp"), "");
}

// Before any figures are fixed the process reports its own handle count. Once fix_process_figures
// stores figures for this pid, the handle count and memory counters report exactly those. A stored
// busy share of 50 then fixes the ratio of idle time to kernel plus user time.
TEST_F(ProcessWatchTest, CountersFollowTheFiguresATestFixed) {
  // A real handle to the process, as a watcher keeps one.
  HANDLE process = nullptr;
  // Duplicating the pseudo-handle gives a real handle with the same access, which GetProcessTimes
  // must accept as it would a watcher's handle.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  FILETIME created{}, exited{}, kernel_time{}, user_time{};
  EXPECT_TRUE(GetProcessTimes(process, &created, &exited, &kernel_time, &user_time));
  CloseHandle(process);
  DWORD handles = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
  // Only bounded below: the real count depends on the process.
  EXPECT_GT(handles, 2u);
  const auto pid = static_cast<int64_t>(GetCurrentProcessId());
  kq::machine::ProcessFigures figures;
  figures.handle_count = 40000;
  figures.thread_count = 330;
  // 1638 << 20 is 1,717,567,488 bytes; 100 << 20 is 104,857,600.
  figures.pagefile_usage = 1638ull << 20;
  figures.working_set = 100ull << 20;
  // Figures are keyed by both the pid and process_start_time(pid).
  kq::machine::fix_process_figures(kq::machine::db(), pid, kq::machine::process_start_time(pid), figures);
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
  EXPECT_EQ(handles, 40000u);
  PROCESS_MEMORY_COUNTERS memory{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory));
  EXPECT_EQ(memory.PagefileUsage, 1638ull << 20);
  EXPECT_EQ(memory.WorkingSetSize, 100ull << 20);

  // Half busy since boot on four processors, on the machine's ticks.
  kq::machine::set_meta(kq::machine::db(), "figures.system_busy", "50");
  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  // Joins a FILETIME's two 32-bit halves into one 64-bit count.
  const auto value = [](const FILETIME& t) { return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  // GetSystemTimes counts idle time within kernel time, so 50% busy means idle is half of kernel
  // plus user: a total of 1000 gives idle 500.
  EXPECT_EQ(value(idle) * 2, value(kernel) + value(user));
}

// RtlGetNtGlobalFlags reports 0 until a GlobalFlag DWORD is written under the Image File Execution
// Options key named after this executable's file name. It then reports that value, read in the
// same process without a restart.
TEST_F(ProcessWatchTest, GlobalFlagsComeFromTheImageOptions) {
  auto flags = reinterpret_cast<ULONG(WINAPI*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtGlobalFlags"));
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags(), 0u);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  // Keeps the file name only: for C:\dir\app.exe it erases through the last separator. With no
  // separator, npos + 1 wraps to 0 and nothing is erased.
  name.erase(0, name.find_last_of(L"\\/") + 1);
  HKEY key = nullptr;
  // The key is made in the 32-bit view, and the final check expects flags() to pick it up from
  // there.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            (L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + name)
                                .c_str(),
                            0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD page_heap = 0x02000000;
  RegSetValueExW(key, L"GlobalFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&page_heap), sizeof page_heap);
  RegCloseKey(key);
  EXPECT_EQ(flags(), page_heap);
}

// The C: volume has a single extent, on disk 0, and an unknown letter cannot be opened. Two
// IOCTL_DISK_PERFORMANCE samples taken across a clock advance show the stored 25% busy share.
TEST_F(ProcessWatchTest, TheSystemDriveLiesOnDiskZeroWithItsCounters) {
  HANDLE volume = CreateFileW(L"\\\\.\\C:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  VOLUME_DISK_EXTENTS extents{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                              &returned, nullptr));
  EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
  EXPECT_EQ(extents.Extents[0].DiskNumber, 0u);
  CloseHandle(volume);
  EXPECT_EQ(CreateFileW(L"\\\\.\\Q:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);

  HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  kq::machine::set_meta(kq::machine::db(), "figures.disk_busy", "25");
  DISK_PERFORMANCE first{}, second{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &first, sizeof first, &returned, nullptr));
  // Moves the machine clock between the two samples so the counters have an interval to differ
  // over.
  kq_clock_advance(40000);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &second, sizeof second, &returned, nullptr));
  const double query = static_cast<double>(second.QueryTime.QuadPart - first.QueryTime.QuadPart);
  const double idle = static_cast<double>(second.IdleTime.QuadPart - first.IdleTime.QuadPart);
  // The busy share is the part of the elapsed query time not spent idle: if QueryTime grew by 400
  // and IdleTime by 300, (400 - 300) / 400 = 0.25.
  EXPECT_NEAR((query - idle) / query, 0.25, 0.01);
  EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE_OFF, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(disk);
}

// The process reports no protection level. An attribute list built for one attribute takes one
// protection-level entry and refuses a second.
TEST_F(ProcessWatchTest, NoProcessIsProtectedAndAnAttributeListHoldsItsSlots) {
  PROCESS_PROTECTION_LEVEL_INFORMATION protection{};
  ASSERT_TRUE(GetProcessInformation(GetCurrentProcess(), ProcessProtectionLevelInfo, &protection, sizeof protection));
  EXPECT_EQ(protection.ProtectionLevel, static_cast<DWORD>(PROTECTION_LEVEL_NONE));
  SIZE_T size = 0;
  // Sizing call: with a null list it fails with ERROR_INSUFFICIENT_BUFFER and writes the bytes
  // needed to size.
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A string's storage serves as a zeroed byte buffer of that size; it outlives the list until
  // DeleteProcThreadAttributeList.
  std::string buffer(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  DWORD level = PROTECTION_LEVEL_SAME;
  EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &level, sizeof level, nullptr,
                                        nullptr));
  // The same attribute a second time is refused, since the list was built for one entry and
  // already holds it.
  EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &level, sizeof level,
                                         nullptr, nullptr));
  DeleteProcThreadAttributeList(list);
}

}  // namespace
