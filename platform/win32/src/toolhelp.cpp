// Process lists: K32EnumProcesses and Tool Help snapshots of the machine's processes.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "image_facts.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "process_facts.h"

namespace machine = kq::machine;

namespace kq::win32 {

namespace {

// Serves process and module lists in the Tool Help and PSAPI shapes from the machine layer's
// process list. CreateToolhelp32Snapshot fills a Snapshot once. It holds one entry per listed
// process and, when modules are asked for, a single entry for the target's main image, and is
// stored behind a handle. The First and Next functions then walk that fixed list through step,
// each list with its own cursor, under the snapshot's mutex. K32EnumProcesses reads the process
// list directly, without a snapshot.
class Snapshot : public Object {
 public:
  // Guards both cursors, so Next calls on one handle from several threads each get a distinct
  // entry.
  std::mutex mu;
  // Both lists are filled only in CreateToolhelp32Snapshot and only read afterwards.
  std::vector<PROCESSENTRY32W> processes;
  std::vector<MODULEENTRY32W> modules;
  // Index of the entry the next call returns; First resets it to 0. Each list has its own cursor,
  // so walking modules leaves the process walk where it was.
  size_t next_process = 0;
  size_t next_module = 0;
};

template <size_t N>
void copy_name(WCHAR (&dst)[N], const std::wstring& s) {
  // Truncates to N-1 characters so a terminator always fits: a 300-character name in a 260-slot
  // field keeps 259.
  size_t n = std::min(s.size(), N - 1);
  std::memcpy(dst, s.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

// Without a backslash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is kept;
// C:\a\b.exe gives b.exe.
std::wstring file_name(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

PROCESSENTRY32W process_entry(const machine::ProcessInfo& p) {
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  e.th32ProcessID = static_cast<DWORD>(p.pid);
  // A test may have fixed the thread count with the process's figures.
  const auto figures = machine::process_figures(machine::db(), p.pid, p.start);
  // Otherwise the live count comes from the host.
  e.cntThreads = figures && figures->fixed ? static_cast<DWORD>(figures->thread_count) : host_thread_count(p.pid);
  e.th32ParentProcessID = static_cast<DWORD>(p.parent_pid);
  e.pcPriClassBase = 8;
  copy_name(e.szExeFile, file_name(p.image));
  return e;
}

// The module list of a process: its main image, at the base its width loads it.
bool add_modules(DWORD pid, Snapshot* snap) {
  // Pid 0 stands for the calling process.
  if (pid == 0) pid = GetCurrentProcessId();
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) return false;
  ProcessFacts facts;
  bool ok = process_facts(h, &facts);
  CloseHandle(h);
  // A failing OpenProcess or process_facts leaves its own last error for the caller.
  if (!ok) return false;
  // A 32-bit process cannot read a 64-bit one's loader data.
  if (caller_is_32bit() && !facts.is_32bit) return fail(ERROR_PARTIAL_COPY) != FALSE;
  MODULEENTRY32W m{};
  m.dwSize = sizeof m;
  m.th32ModuleID = 1;
  m.th32ProcessID = pid;
  m.GlblcntUsage = 0xFFFF;
  m.ProccntUsage = 0xFFFF;
  // The base depends on whether the target is 32-bit, per image_base, and hModule mirrors it.
  m.modBaseAddr = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(image_base(facts.is_32bit)));
  m.modBaseSize = 0x100000;
  m.hModule = reinterpret_cast<HMODULE>(m.modBaseAddr);
  copy_name(m.szModule, file_name(facts.image));
  copy_name(m.szExePath, facts.image);
  snap->modules.push_back(m);
  return true;
}

std::shared_ptr<Snapshot> snapshot_of(HANDLE h) {
  auto s = handle_get_as<Snapshot>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

// Shared by the four walk functions: list and next are member pointers choosing which list and
// cursor to use. With three entries, First returns entry 0 and leaves the cursor at 1, and two
// Next calls return 1 and 2. A third fails with ERROR_NO_MORE_FILES and keeps failing until First
// resets the cursor.
template <class T>
BOOL step(HANDLE h, T* out, bool first, std::vector<T> Snapshot::*list, size_t Snapshot::*next) {
  auto s = snapshot_of(h);
  if (!s) return FALSE;
  // The caller must set dwSize to at least the full structure size; the copied entry then
  // overwrites dwSize with that size.
  if (!out || out->dwSize < sizeof(T)) return fail(ERROR_BAD_LENGTH);
  std::lock_guard lock(s->mu);
  if (first) (*s).*next = 0;
  size_t& at = (*s).*next;
  const auto& items = (*s).*list;
  if (at >= items.size()) return fail(ERROR_NO_MORE_FILES);
  *out = items[at++];
  return TRUE;
}

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI K32EnumProcesses(DWORD* ids, DWORD cb, LPDWORD needed) {
  // ids may be null only with cb 0, which writes nothing and reports 0 bytes.
  if (!needed || (!ids && cb)) return fail(ERROR_INVALID_PARAMETER);
  try {
    auto all = machine::list_processes();
    // Only whole DWORD slots count: cb 10 holds 2 ids, and the rest of the list is dropped.
    size_t fit = std::min<size_t>(all.size(), cb / sizeof(DWORD));
    for (size_t i = 0; i < fit; ++i) ids[i] = static_cast<DWORD>(all[i].pid);
    *needed = static_cast<DWORD>(fit * sizeof(DWORD));
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "K32EnumProcesses exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
  try {
    auto snap = std::make_shared<Snapshot>();
    if (flags & TH32CS_SNAPPROCESS)
      for (const auto& p : machine::list_processes()) snap->processes.push_back(process_entry(p));
    // A failed module list fails the whole call, keeping the last error add_modules left.
    if ((flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) && !add_modules(pid, snap.get())) return INVALID_HANDLE_VALUE;
    // Clears any error left by the calls above so success reads as ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    // TH32CS_INHERIT decides whether the handle is inheritable.
    return handle_insert(snap, 0, (flags & TH32CS_INHERIT) != 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateToolhelp32Snapshot exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  }
}

BOOL WINAPI Process32FirstW(HANDLE h, LPPROCESSENTRY32W e) {
  return step(h, e, true, &Snapshot::processes, &Snapshot::next_process);
}
BOOL WINAPI Process32NextW(HANDLE h, LPPROCESSENTRY32W e) {
  return step(h, e, false, &Snapshot::processes, &Snapshot::next_process);
}
BOOL WINAPI Module32FirstW(HANDLE h, LPMODULEENTRY32W m) {
  return step(h, m, true, &Snapshot::modules, &Snapshot::next_module);
}
BOOL WINAPI Module32NextW(HANDLE h, LPMODULEENTRY32W m) {
  return step(h, m, false, &Snapshot::modules, &Snapshot::next_module);
}

}  // extern "C"
