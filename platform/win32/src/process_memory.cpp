// What Windows code reads about other processes: NtQueryInformationProcess, the process
// environment block and process parameters through ReadProcessMemory, GetProcessTimes,
// the I/O counters, memory counters and working-set pages (kq/machine/process_figures.h)
// and the image's device path.
//
// Of another process, what the system keeps for every process is modelled: built from
// the machine's record of the process (image path, command line, session) in the layouts
// of the process's width. A WOW64 process has both a 64-bit and a 32-bit block, as on
// Windows. Wide strings are WCHAR (4 bytes here). Any other address is the process's real
// memory, where the host lets this process read it (a debugger reads its debuggee).
#include <psapi.h>
#include <sys/uio.h>
#include <unistd.h>
#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "image_facts.h"
#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "process.h"
#include "process_facts.h"

namespace machine = kq::machine;

namespace kq::win32 {

namespace {

// Where the blocks live. A native 64-bit process keeps them above 4 GB, so a 32-bit
// reader given a cut address finds nothing there.
constexpr uint64_t kPeb64Native = 0x000000D5F7B6A000ull;
constexpr uint64_t kParams64Native = 0x0000025A41E20000ull;
constexpr uint64_t kPeb64Wow = 0x7EFDF000;
constexpr uint64_t kPeb32Wow = 0x7EFDE000;
constexpr uint64_t kParams64Wow = 0x00600000;
constexpr uint64_t kParams32 = 0x00700000;
constexpr uint64_t kPeb32Native = 0x7FFDF000;  // 32-bit Windows
constexpr size_t kPebSize = 0x1000;
constexpr size_t kParams32Header = 0x2A0;
constexpr size_t kParams64Header = 0x440;

struct Region {
  uint64_t base;
  std::string bytes;
};

template <class T>
void put(std::string& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

int64_t filetime_now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

// Fields after the process name of /proc/<pid>/stat, numbered as in proc(5); empty when
// the process is gone.
std::vector<std::string> stat_fields(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> f(3);  // fields 1 and 2 are the pid and name
  size_t i = close + 2;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return f;
}

// The process's figures (fixed by a test, else the host's); nullopt when it is gone.
std::optional<machine::ProcessFigures> figures_of(const ProcessFacts& f) {
  try {
    return machine::process_figures(machine::db(), f.pid, f.start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process figures exception: %s\n", e.what());
    return std::nullopt;
  }
}

struct OsVersion {
  DWORD major, minor, build;
};
OsVersion os_version() {
  Json::Value os = image_facts("os");
  return OsVersion{os.get("major", 10).asUInt(), os.get("minor", 0).asUInt(), os.get("build", 19045).asUInt()};
}

// The process parameters: a header with the counted strings' descriptors, then the
// image path and the command line, each with a terminator.
Region parameters(uint64_t base, bool is32, const ProcessFacts& f) {
  size_t header = is32 ? kParams32Header : kParams64Header;
  size_t image_at = header;
  size_t cmd_at = image_at + (f.image.size() + 1) * sizeof(WCHAR);
  size_t total = cmd_at + (f.command_line.size() + 1) * sizeof(WCHAR);
  Region r{base, std::string(total, '\0')};
  put<uint32_t>(r.bytes, 0, static_cast<uint32_t>(total));  // MaximumLength
  put<uint32_t>(r.bytes, 4, static_cast<uint32_t>(total));  // Length
  put<uint32_t>(r.bytes, 8, 1);                             // normalised: pointers are addresses
  std::memcpy(r.bytes.data() + image_at, f.image.c_str(), (f.image.size() + 1) * sizeof(WCHAR));
  std::memcpy(r.bytes.data() + cmd_at, f.command_line.c_str(), (f.command_line.size() + 1) * sizeof(WCHAR));
  auto counted = [&](size_t field, size_t at, size_t chars) {
    // The lengths are 16-bit byte counts: a longer text shows its first part.
    size_t len = std::min(chars * sizeof(WCHAR), size_t(0xFFFF) / sizeof(WCHAR) * sizeof(WCHAR) - sizeof(WCHAR));
    put<uint16_t>(r.bytes, field, static_cast<uint16_t>(len));
    put<uint16_t>(r.bytes, field + 2, static_cast<uint16_t>(len + sizeof(WCHAR)));
    if (is32) put<uint32_t>(r.bytes, field + 4, static_cast<uint32_t>(base + at));
    else put<uint64_t>(r.bytes, field + 8, base + at);
  };
  counted(is32 ? 0x38 : 0x60, image_at, f.image.size());         // ImagePathName
  counted(is32 ? 0x40 : 0x70, cmd_at, f.command_line.size());    // CommandLine
  return r;
}

Region peb(uint64_t base, bool is32, uint64_t params, const ProcessFacts& f) {
  Region r{base, std::string(kPebSize, '\0')};
  OsVersion v = os_version();
  if (is32) {
    put<uint32_t>(r.bytes, 0x04, 0xFFFFFFFF);  // Mutant
    put<uint32_t>(r.bytes, 0x08, static_cast<uint32_t>(image_base(true)));
    put<uint32_t>(r.bytes, 0x10, static_cast<uint32_t>(params));
    put<uint32_t>(r.bytes, 0xA4, v.major);
    put<uint32_t>(r.bytes, 0xA8, v.minor);
    put<uint16_t>(r.bytes, 0xAC, static_cast<uint16_t>(v.build));
    put<uint32_t>(r.bytes, 0xB0, 2);  // VER_PLATFORM_WIN32_NT
    put<uint32_t>(r.bytes, 0x1D4, f.session);
  } else {
    put<uint64_t>(r.bytes, 0x08, ~0ull);
    put<uint64_t>(r.bytes, 0x10, image_base(f.is_32bit));
    put<uint64_t>(r.bytes, 0x20, params);
    put<uint32_t>(r.bytes, 0x118, v.major);
    put<uint32_t>(r.bytes, 0x11C, v.minor);
    put<uint16_t>(r.bytes, 0x120, static_cast<uint16_t>(v.build));
    put<uint32_t>(r.bytes, 0x124, 2);
    put<uint32_t>(r.bytes, 0x2C0, f.session);
  }
  return r;
}

std::vector<Region> memory_of(const ProcessFacts& f) {
  std::vector<Region> m;
  if (!os_is_64bit()) {
    m.push_back(peb(kPeb32Native, true, kParams32, f));
    m.push_back(parameters(kParams32, true, f));
  } else if (f.wow64) {
    m.push_back(peb(kPeb64Wow, false, kParams64Wow, f));
    m.push_back(parameters(kParams64Wow, false, f));
    m.push_back(peb(kPeb32Wow, true, kParams32, f));
    m.push_back(parameters(kParams32, true, f));
  } else {
    m.push_back(peb(kPeb64Native, false, kParams64Native, f));
    m.push_back(parameters(kParams64Native, false, f));
  }
  return m;
}

// The block a caller of its width is given by ProcessBasicInformation.
uint64_t peb_for_caller(const ProcessFacts& f) {
  if (!os_is_64bit()) return kPeb32Native;
  if (f.wow64) return caller_is_32bit() ? kPeb32Wow : kPeb64Wow;
  return caller_is_32bit() ? (kPeb64Native & 0xFFFFFFFFull) : kPeb64Native;
}

// A counted string followed by its text, as the string classes answer.
NTSTATUS counted_string(const std::wstring& s, PVOID info, ULONG len, PULONG ret) {
  ULONG need = static_cast<ULONG>(sizeof(UNICODE_STRING) + (s.size() + 1) * sizeof(WCHAR));
  if (ret) *ret = need;
  if (!info || len < need) return STATUS_INFO_LENGTH_MISMATCH;
  auto* u = static_cast<UNICODE_STRING*>(info);
  auto* text = reinterpret_cast<WCHAR*>(u + 1);
  std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  size_t bytes = std::min(s.size() * sizeof(WCHAR), size_t(0xFFFF) / sizeof(WCHAR) * sizeof(WCHAR) - sizeof(WCHAR));
  u->Length = static_cast<USHORT>(bytes);
  u->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  u->Buffer = text;
  return STATUS_SUCCESS;
}

}  // namespace

bool caller_is_32bit() { return identity().wow64 || !os_is_64bit(); }

uint64_t image_base(bool is_32bit) { return is_32bit ? 0x00400000ull : 0x0000000140000000ull; }

DWORD host_thread_count(int64_t pid) {
  auto f = stat_fields(pid);
  return f.size() > 20 ? static_cast<DWORD>(std::strtoul(f[20].c_str(), nullptr, 10)) : 0;
}

bool process_facts(HANDLE h, ProcessFacts* out, DWORD need) {
  auto p = process_from_handle(h, need);
  if (!p) return false;
  ProcessFacts f;
  f.pid = p->pid();
  f.start = p->start();
  f.self = p->is_self();
  try {
    if (f.self) {
      const auto& me = machine::self_process();
      f.parent_pid = me.parent_pid;
      f.image = machine::self_image_path();
      f.command_line = machine::self_command_line();
      f.session = identity().session;
      f.is_32bit = me.wow64 || !os_is_64bit();
      f.created = me.created;
    } else {
      auto row = machine::find_process(machine::db(), p->pid(), p->start());
      if (!row) return fail(ERROR_INVALID_PARAMETER) != FALSE;
      f.parent_pid = row->parent_pid;
      f.image = row->image;
      f.command_line = row->command_line;
      f.session = row->session;
      f.is_32bit = row->wow64 || !os_is_64bit();
      f.created = row->created;
      f.exit_code = p->exit_code();
      f.exited = p->exit_time();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process query exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE) != FALSE;
  }
  f.wow64 = f.is_32bit && os_is_64bit();
  *out = std::move(f);
  return true;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

NTSTATUS NTAPI NtQueryInformationProcess(HANDLE h, PROCESSINFOCLASS cls, PVOID info, ULONG len, PULONG ret) {
  // The Native API reports through its status; the last error stays as it was.
  DWORD saved = GetLastError();
  ProcessFacts f;
  bool ok = process_facts(h, &f);
  DWORD why = GetLastError();
  SetLastError(saved);
  if (!ok) return why == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  switch (cls) {
    case ProcessBasicInformation: {
      if (ret) *ret = sizeof(PROCESS_BASIC_INFORMATION);
      if (!info || len != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      PROCESS_BASIC_INFORMATION b{};
      b.ExitStatus = static_cast<NTSTATUS>(f.exit_code);
      b.PebBaseAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(peb_for_caller(f)));
      DWORD processors = image_facts("os").get("processors", 4).asUInt();
      b.AffinityMask = processors >= 64 ? ~ULONG_PTR(0) : (ULONG_PTR(1) << processors) - 1;
      b.BasePriority = 8;
      b.UniqueProcessId = static_cast<ULONG_PTR>(f.pid);
      b.InheritedFromUniqueProcessId = static_cast<ULONG_PTR>(f.parent_pid);
      std::memcpy(info, &b, sizeof b);
      return STATUS_SUCCESS;
    }
    case ProcessWow64Information: {
      if (ret) *ret = sizeof(ULONG_PTR);
      if (!info || len != sizeof(ULONG_PTR)) return STATUS_INFO_LENGTH_MISMATCH;
      ULONG_PTR v = f.wow64 ? static_cast<ULONG_PTR>(kPeb32Wow) : 0;
      std::memcpy(info, &v, sizeof v);
      return STATUS_SUCCESS;
    }
    case ProcessImageFileName: return counted_string(nt_device_path(f.image), info, len, ret);
    case ProcessCommandLineInformation: {
      // Windows 8.1 (6.3) and later.
      Json::Value os = image_facts("os");
      if (os.get("major", 10).asUInt() * 100 + os.get("minor", 0).asUInt() < 603) return STATUS_INVALID_INFO_CLASS;
      return counted_string(f.command_line, info, len, ret);
    }
    default: return STATUS_INVALID_INFO_CLASS;
  }
}

BOOL WINAPI ReadProcessMemory(HANDLE h, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* done) {
  if (done) *done = 0;
  if (!buffer && size) return fail(ERROR_NOACCESS);
  ProcessFacts f;
  if (!process_facts(h, &f, PROCESS_VM_READ)) return FALSE;
  uint64_t at = reinterpret_cast<uintptr_t>(address);
  for (const auto& r : memory_of(f)) {
    if (at < r.base || at >= r.base + r.bytes.size()) continue;
    size_t off = static_cast<size_t>(at - r.base);
    size_t n = std::min(size, r.bytes.size() - off);
    std::memcpy(buffer, r.bytes.data() + off, n);
    if (done) *done = n;
    return n == size ? TRUE : fail(ERROR_PARTIAL_COPY);
  }
  // A process that ended leaves its pid to others.
  if (!f.self && machine::process_start_time(f.pid) != f.start) return fail(ERROR_PARTIAL_COPY);
  iovec local{buffer, size}, remote{const_cast<void*>(address), size};
  ssize_t n = process_vm_readv(f.self ? getpid() : static_cast<pid_t>(f.pid), &local, 1, &remote, 1, 0);
  if (n > 0 && done) *done = static_cast<SIZE_T>(n);
  if (n == static_cast<ssize_t>(size)) return TRUE;
  return fail(ERROR_PARTIAL_COPY);
}

BOOL WINAPI GetProcessTimes(HANDLE h, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
  if (!creation || !exit || !kernel || !user) return fail(ERROR_NOACCESS);
  ProcessFacts f;
  if (!process_facts(h, &f)) return FALSE;
  auto ft = [](int64_t t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)}; };
  machine::ProcessFigures figures;
  if (f.exit_code == STILL_ACTIVE || f.self) {
    if (auto got = figures_of(f)) figures = *got;
  }
  *creation = ft(f.created);
  *exit = ft(f.exit_code == STILL_ACTIVE ? 0 : (f.exited ? f.exited : filetime_now()));
  *kernel = ft(static_cast<int64_t>(figures.kernel_time));
  *user = ft(static_cast<int64_t>(figures.user_time));
  return TRUE;
}

BOOL WINAPI GetProcessIoCounters(HANDLE h, PIO_COUNTERS counters) {
  if (!counters) return fail(ERROR_NOACCESS);
  ProcessFacts f;
  if (!process_facts(h, &f)) return FALSE;
  auto figures = figures_of(f);
  if (!figures) return fail(ERROR_ACCESS_DENIED);
  counters->ReadOperationCount = figures->read_operations;
  counters->WriteOperationCount = figures->write_operations;
  counters->OtherOperationCount = figures->other_operations;
  counters->ReadTransferCount = figures->read_bytes;
  counters->WriteTransferCount = figures->write_bytes;
  counters->OtherTransferCount = figures->other_bytes;
  return TRUE;
}

BOOL WINAPI K32GetProcessMemoryInfo(HANDLE h, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
  if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  ProcessFacts f;
  if (!process_facts(h, &f, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ)) return FALSE;
  auto figures = figures_of(f);
  if (!figures) return fail(ERROR_ACCESS_DENIED);
  std::memset(counters, 0, sizeof(PROCESS_MEMORY_COUNTERS));
  counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
  counters->PageFaultCount = figures->page_faults;
  counters->PeakWorkingSetSize = static_cast<SIZE_T>(figures->peak_working_set);
  counters->WorkingSetSize = static_cast<SIZE_T>(figures->working_set);
  counters->PagefileUsage = static_cast<SIZE_T>(figures->pagefile_usage);
  counters->PeakPagefileUsage = counters->PagefileUsage;
  return TRUE;
}

BOOL WINAPI K32QueryWorkingSet(HANDLE h, PVOID pv, DWORD cb) {
  if (!pv) return fail(ERROR_NOACCESS);
  ProcessFacts f;
  if (!process_facts(h, &f, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) return FALSE;
  auto figures = figures_of(f);
  if (!figures) return fail(ERROR_ACCESS_DENIED);
  auto* info = static_cast<PSAPI_WORKING_SET_INFORMATION*>(pv);
  const uint64_t entries = figures->pages;
  const uint64_t needed = offsetof(PSAPI_WORKING_SET_INFORMATION, WorkingSetInfo) + entries * sizeof(PSAPI_WORKING_SET_BLOCK);
  if (cb < needed) {
    if (cb >= sizeof(ULONG_PTR)) info->NumberOfEntries = static_cast<ULONG_PTR>(entries);
    return fail(ERROR_BAD_LENGTH);
  }
  info->NumberOfEntries = static_cast<ULONG_PTR>(entries);
  // Shared pages first (the multiply-shared among them, share count 2), then private ones;
  // every page read-write (protection 4) at consecutive virtual pages.
  for (uint64_t i = 0; i < entries; ++i) {
    PSAPI_WORKING_SET_BLOCK& b = info->WorkingSetInfo[i];
    b.Flags = 0;
    b.Protection = 4;
    b.Shared = i < figures->shared_pages ? 1 : 0;
    b.ShareCount = i < figures->multi_shared_pages ? 2 : (b.Shared ? 1 : 0);
    b.VirtualPage = 0x10 + i;
  }
  return TRUE;
}

DWORD WINAPI K32GetProcessImageFileNameW(HANDLE h, LPWSTR buffer, DWORD size) {
  ProcessFacts f;
  if (!process_facts(h, &f)) return 0;
  std::wstring nt = nt_device_path(f.image);
  if (!buffer || size <= nt.size()) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  std::memcpy(buffer, nt.c_str(), (nt.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(nt.size());
}

}  // extern "C"
