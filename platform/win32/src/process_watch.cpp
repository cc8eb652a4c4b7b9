// What a process's watcher asks of Windows: handle counts, the process's global flags,
// live kernel dumps, protection levels and process-creation attribute lists, the GUI
// state of a thread, and the disk behind a drive letter with its performance counters.
#include <dirent.h>
#include <unistd.h>
#include <winioctl.h>
#include <winternl.h>
#include <winuser.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "devices_io.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/desktop.h"
#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/text.h"
#include "process_facts.h"

namespace kq::win32 {

namespace {

constexpr ULONG kLiveKernelDump = 37;  // SysDbgGetLiveKernelDump
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr char kKernelDumpText[] = "PAGEDU64 live kernel memory dump (stand-in placeholder)\n";

// The control record of a live kernel dump, in the caller's layout.
struct LiveDumpControl {
  ULONG version;
  ULONG bug_check_code;
  ULONG_PTR parameters[4];
  HANDLE file;
  HANDLE cancel_event;
  ULONG flags;
  ULONG add_pages;
};

// The calling thread's effective token holds the privilege, enabled.
bool holds_enabled(const wchar_t* privilege) {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  LUID wanted{};
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::string buffer(size, '\0');
  bool found = false;
  if (size && LookupPrivilegeValueW(nullptr, privilege, &wanted) &&
      GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i)
      found |= list->Privileges[i].Luid.LowPart == wanted.LowPart &&
               list->Privileges[i].Luid.HighPart == wanted.HighPart &&
               (list->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED);
  }
  CloseHandle(token);
  return found;
}

// A drive letter's volume ("\\.\C:"): disk extents. Volumes of the image's drive letters
// lie on disk 0, one extent each.
class Volume : public DeviceObject {
 public:
  bool ioctl(DWORD code, const void*, DWORD, void* out, DWORD out_size, DWORD* returned) override {
    if (code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) return fail(ERROR_INVALID_FUNCTION);
    if (out_size < sizeof(VOLUME_DISK_EXTENTS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    VOLUME_DISK_EXTENTS extents{};
    extents.NumberOfDiskExtents = 1;
    extents.Extents[0].DiskNumber = 0;
    extents.Extents[0].ExtentLength.QuadPart = 256ll << 30;
    std::memcpy(out, &extents, sizeof extents);
    *returned = sizeof extents;
    return true;
  }
};

// The first whole disk of the host's /proc/diskstats: milliseconds spent doing I/O and
// reading and writing; zeros when there is none.
void host_disk_times(uint64_t& io_ms, uint64_t& read_ms, uint64_t& write_ms) {
  io_ms = read_ms = write_ms = 0;
  std::ifstream stats("/proc/diskstats");
  for (std::string line; std::getline(stats, line);) {
    std::istringstream fields(line);
    unsigned major = 0, minor = 0;
    std::string name;
    uint64_t v[11] = {};
    fields >> major >> minor >> name;
    for (uint64_t& value : v) fields >> value;
    // Whole disks only (those /sys/block lists), no loop, RAM or mapper devices.
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 ||
        name.rfind("dm-", 0) == 0 || access(("/sys/block/" + name).c_str(), F_OK) != 0)
      continue;
    read_ms = v[3];
    write_ms = v[7];
    io_ms = v[9];
    return;
  }
}

// "\\.\PhysicalDrive0": the disk's performance counters (DISK_PERFORMANCE), from the
// host's disk unless the machine's meta "figures.disk_busy" (percent) fixes how busy it is.
class PhysicalDrive : public DeviceObject {
 public:
  bool ioctl(DWORD code, const void*, DWORD, void* out, DWORD out_size, DWORD* returned) override {
    *returned = 0;
    if (code == IOCTL_DISK_PERFORMANCE_OFF) return true;
    if (code != IOCTL_DISK_PERFORMANCE) return fail(ERROR_INVALID_FUNCTION);
    if (out_size < sizeof(DISK_PERFORMANCE)) return fail(ERROR_INSUFFICIENT_BUFFER);
    DISK_PERFORMANCE performance{};
    const uint64_t now = static_cast<uint64_t>(GetTickCount64()) * 10000;
    uint64_t io_ms = 0, read_ms = 0, write_ms = 0;
    const std::string busy = kq::machine::meta("figures.disk_busy");
    if (busy.empty()) {
      host_disk_times(io_ms, read_ms, write_ms);
    } else {
      io_ms = GetTickCount64() * std::strtoull(busy.c_str(), nullptr, 10) / 100;
    }
    performance.QueryTime.QuadPart = static_cast<LONGLONG>(now);
    performance.IdleTime.QuadPart = static_cast<LONGLONG>(now > io_ms * 10000 ? now - io_ms * 10000 : 0);
    performance.ReadTime.QuadPart = static_cast<LONGLONG>(read_ms * 10000);
    performance.WriteTime.QuadPart = static_cast<LONGLONG>(write_ms * 10000);
    std::memcpy(out, &performance, sizeof performance);
    *returned = sizeof performance;
    return true;
  }
};

bool drive_mounted(wchar_t letter) {
  for (const auto& volume : image_facts("hardware")["volumes"]) {
    const std::wstring mount = kq::text::from_utf8(volume["mount_point"].asString());
    if (!mount.empty() && towupper(mount[0]) == towupper(letter)) return true;
  }
  return towupper(letter) == L'C';
}

const bool registered = [] {
  register_device_resolver([](const std::wstring& path, DWORD, DWORD) -> std::shared_ptr<DeviceObject> {
    if (path.size() == 6 && path.compare(0, 4, L"\\\\.\\") == 0 && path[5] == L':') {
      if (!drive_mounted(path[4])) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      return std::make_shared<Volume>();
    }
    if (kq::text::iequals(path, L"\\\\.\\PhysicalDrive0")) return std::make_shared<PhysicalDrive>();
    return nullptr;
  });
  return true;
}();

// Open handles of a running host process; 0 when it is gone.
DWORD host_handle_count(int64_t pid) {
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!folder) return 0;
  DWORD count = 0;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count;
}

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

NTSTATUS WINAPI NtSystemDebugControl(ULONG command, PVOID input, ULONG input_size, PVOID, ULONG, PULONG returned) {
  if (returned) *returned = 0;
  if (command != kLiveKernelDump) return kNotImplemented;
  if (!input || input_size < sizeof(LiveDumpControl)) return kInvalidParameter;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  RtlGetVersion(&version);
  if (version.dwMajorVersion < 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion < 3)) return kNotImplemented;
  if (!holds_enabled(L"SeDebugPrivilege")) return kAccessDenied;
  if (const DWORD status = api_fault("NtSystemDebugControl")) return static_cast<NTSTATUS>(status);
  const auto* control = static_cast<const LiveDumpControl*>(input);
  DWORD written = 0;
  if (!WriteFile(control->file, kKernelDumpText, sizeof kKernelDumpText - 1, &written, nullptr))
    return kInvalidParameter;
  return STATUS_SUCCESS;
}

// The process's global flags: "GlobalFlag" of its image's execution options (the 32-bit
// view, where the product's 32-bit program has them), as Windows reads it at the
// process's start (read here at each call).
ULONG WINAPI RtlGetNtGlobalFlags(void) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (!length || length >= MAX_PATH) return 0;
  std::wstring name(path, length);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  const std::wstring key =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + name;
  HKEY options = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &options) != ERROR_SUCCESS)
    return 0;
  DWORD flags = 0, size = sizeof flags, type = 0;
  const bool read = RegQueryValueExW(options, L"GlobalFlag", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size) ==
                        ERROR_SUCCESS && type == REG_DWORD;
  RegCloseKey(options);
  return read ? flags : 0;
}

BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD count) {
  if (!count) return fail(ERROR_INVALID_PARAMETER);
  ProcessFacts facts;
  if (!process_facts(process, &facts)) return FALSE;
  std::optional<kq::machine::ProcessFigures> figures;
  try {
    figures = kq::machine::process_figures(kq::machine::db(), facts.pid, facts.start);
  } catch (const std::exception&) {
  }
  if (!figures) return fail(ERROR_ACCESS_DENIED);
  *count = figures->fixed ? static_cast<DWORD>(figures->handle_count) : host_handle_count(facts.pid);
  return TRUE;
}

BOOL WINAPI GetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS information_class, LPVOID information,
                                  DWORD size) {
  ProcessFacts facts;
  if (!process_facts(process, &facts)) return FALSE;
  if (information_class != ProcessProtectionLevelInfo) return fail(ERROR_INVALID_PARAMETER);
  if (!information || size < sizeof(PROCESS_PROTECTION_LEVEL_INFORMATION)) return fail(ERROR_BAD_LENGTH);
  // No process of the machine is protected.
  static_cast<PROCESS_PROTECTION_LEVEL_INFORMATION*>(information)->ProtectionLevel = PROTECTION_LEVEL_NONE;
  return TRUE;
}

// An attribute list is a count and that many (attribute, value, size) slots.
struct _PROC_THREAD_ATTRIBUTE_LIST {
  DWORD capacity;
  DWORD used;
  struct {
    DWORD_PTR attribute;
    PVOID value;
    SIZE_T size;
  } slots[1];
};

BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                              PSIZE_T size) {
  if (!size || flags || count == 0) return fail(ERROR_INVALID_PARAMETER);
  const SIZE_T needed = sizeof(_PROC_THREAD_ATTRIBUTE_LIST) + (count - 1) * sizeof(list->slots[0]);
  if (!list || *size < needed) {
    *size = needed;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  list->capacity = count;
  list->used = 0;
  return TRUE;
}

BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                                      PVOID value, SIZE_T size, PVOID previous, PSIZE_T returned) {
  if (!list || flags || previous || returned) return fail(ERROR_INVALID_PARAMETER);
  if (list->used == list->capacity) return fail(ERROR_GEN_FAILURE);
  list->slots[list->used++] = {attribute, value, size};
  return TRUE;
}

void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {}

// The thread's active window: its newest top-level window, when it has one.
BOOL WINAPI GetGUIThreadInfo(DWORD thread, PGUITHREADINFO info) {
  if (!info || info->cbSize != sizeof(GUITHREADINFO)) return fail(ERROR_INVALID_PARAMETER);
  const DWORD size = info->cbSize;
  std::memset(info, 0, sizeof *info);
  info->cbSize = size;
  try {
    for (const auto& window : kq::machine::list_windows(kq::machine::db()))
      if (window.tid == thread && !window.parent && !window.message_only) {
        info->hwndActive = reinterpret_cast<HWND>(static_cast<uintptr_t>(window.hwnd));
        return TRUE;
      }
  } catch (const std::exception&) {
  }
  return fail(ERROR_INVALID_THREAD_ID);
}

// A window whose thread stopped taking its messages: the machine's meta
// "window.hung.<handle>" is 1 (tests).
BOOL WINAPI IsHungAppWindow(HWND window) {
  try {
    return kq::machine::meta("window.hung." + std::to_string(reinterpret_cast<uintptr_t>(window))) == "1";
  } catch (const std::exception&) {
    return FALSE;
  }
}

}  // extern "C"
