/*
 * Reads the Windows version and the native processor architecture once into a process-wide record,
 * and answers version and platform questions from it. The record's constructor fills the extended
 * version structure through RtlGetVersion. It takes the native machine from IsWow64Process2 when
 * kernel32 exports it. The record's teardown is registered with atexit during static
 * initialisation.
 */
#include "utils/os_version.h"

#include <winternl.h>

#include <cstdlib>

#include "exceptions/exceptions.h"
#include "lifetime/process_singleton.h"

namespace tyk::environment::os_version {

namespace {

// The record of the process; torn down with the other process-wide singletons.
tyk::process_singleton<detail::os_version_private> s_instance;
const int s_teardown_registered = std::atexit([] { s_instance.teardown(); });

// GetCurrentProcess(): the pseudo handle of the calling process.
HANDLE current_process() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

template <class F>
F system_function(const wchar_t* module_name, const char* module_text, const char* function) {
  HMODULE module = GetModuleHandleW(module_name);
  if (!module) throw tyk::exceptions::error(GetLastError(), "GetModuleHandleW (%s)", module_text);
  auto address = reinterpret_cast<F>(GetProcAddress(module, function));
  if (!address) throw tyk::exceptions::error(GetLastError(), "GetProcAddress (%s)", function);
  return address;
}

int read_native_platform() {
  using is_wow64_process2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  auto query = kernel32 ? reinterpret_cast<is_wow64_process2>(GetProcAddress(kernel32, "IsWow64Process2")) : nullptr;
  if (!query) {
    // Before Windows 10 1511: a 32-bit process under WOW64 runs on 64-bit Windows.
    return runs_under_wow64() ? platform_x64 : platform_x86;
  }
  USHORT process_machine = 0, native_machine = 0;
  if (!query(current_process(), &process_machine, &native_machine))
    throw tyk::exceptions::error(GetLastError(), "Unable to determine native architecture of the system!");
  // The native machine describes the host, so a 32-bit process on 64-bit Windows reports the
  // 64-bit platform.
  return platform_from_image_machine(native_machine);
}

// (major, minor) at least the given one.
bool at_least(DWORD major, DWORD minor) {
  const OSVERSIONINFOEXW& v = detail::get_instance()->version;
  return v.dwMajorVersion > major || (v.dwMajorVersion == major && v.dwMinorVersion >= minor);
}

}  // namespace

namespace detail {

os_version_private::os_version_private() : version{}, native_platform(0) {
  using rtl_get_version = NTSTATUS(NTAPI*)(PRTL_OSVERSIONINFOW);
  // Sizing the request as the extended structure makes RtlGetVersion also fill the service pack,
  // product type and suite mask read below.
  version.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOEXW);
  auto get_version = system_function<rtl_get_version>(L"ntdll", "ntdll", "RtlGetVersion");
  get_version(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version));
  native_platform = read_native_platform();
}

std::shared_ptr<os_version_private> get_instance() {
  (void)s_teardown_registered;
  return s_instance.get();
}

}  // namespace detail

bool is_windows_vista_or_greater() { return at_least(6, 0); }

bool is_windows7_sp1_or_greater() {
  const OSVERSIONINFOEXW& v = detail::get_instance()->version;
  // Version 6.1 counts only with service pack 1 or later. Every other version needs 6.2 or above,
  // so Vista gives false.
  if (v.dwMajorVersion == 6 && v.dwMinorVersion == 1) return v.wServicePackMajor >= 1;
  return at_least(6, 2);
}

bool is_windows8_or_greater() { return at_least(6, 2); }
bool is_windows8_1_or_greater() { return at_least(6, 3); }

bool is_windows8_1() {
  const OSVERSIONINFOEXW& v = detail::get_instance()->version;
  return v.dwMajorVersion == 6 && v.dwMinorVersion == 3;
}

bool is_x86_system() { return get_native_platform() == platform_x86; }

int get_native_platform() { return detail::get_instance()->native_platform; }

bool runs_under_wow64() {
  // WOW32Reserved: 0xC0 into a 32-bit thread's block, 0x100 into a 64-bit one's, which
  // winternl.h leaves among TEB::Reserved2.
  constexpr size_t kWow32Reserved = sizeof(void*) == 4 ? 35 : 19;
  return NtCurrentTeb()->Reserved2[kWow32Reserved] != nullptr;
}

std::wstring get_platform_name(int platform) {
  switch (platform) {
    case platform_x86: return L"x86";
    case platform_x64: return L"x64";
    case platform_ia64: return L"ia64";
    case platform_arm: return L"arm";
    case platform_arm64: return L"arm64";
    // Anything outside the five known platforms throws, with the code (unsigned)-1.
    default: throw tyk::exceptions::error(static_cast<unsigned>(-1), "Unable to translate platform name (%d)!", platform);
  }
}

int platform_from_image_machine(unsigned image_machine) {
  switch (image_machine) {
    case 0x014C: return platform_x86;
    case 0x8664: return platform_x64;
    case 0x0200: return platform_ia64;
    case 0x01C4: return platform_arm;
    case 0xAA64: return platform_arm64;
    default:
      // Values other than the five listed throw ERROR_UNSUPPORTED_TYPE.
      throw tyk::exceptions::error(ERROR_UNSUPPORTED_TYPE, "Unable to convert image machine (%d) to platform enumeration!",
                                   static_cast<int>(image_machine));
  }
}

std::wstring get_display_name() {
  auto record = detail::get_instance();
  const OSVERSIONINFOEXW& v = record->version;
  bool workstation = v.wProductType == VER_NT_WORKSTATION;
  std::wstring name;
  auto pick = [&](const wchar_t* client, const wchar_t* server) { name = workstation ? client : server; };
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
    name = L"Windows 2000";
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
    name = L"Windows XP";
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
    if (workstation) name = L"Windows XP";
    else if (v.wSuiteMask & 0x8000) name = L"Windows Home Server";
    else if (GetSystemMetrics(SM_SERVERR2)) name = L"Windows Server 2003 R2";
    else name = L"Windows Server 2003";
  } else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 0) {
    pick(L"Windows Vista", L"Windows Server 2008");
  } else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 1) {
    pick(L"Windows 7", L"Windows Server 2008 R2");
  } else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 2) {
    pick(L"Windows 8", L"Windows Server 2012");
  } else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 3) {
    pick(L"Windows 8.1", L"Windows Server 2012 R2");
  } else if (v.dwMajorVersion == 10) {
    // Every workstation with major version 10 is called Windows 10, while servers split at build
    // 17763. The build is appended, e.g. build 19045 gives "Windows 10 (10.0.19045)".
    pick(L"Windows 10", v.dwBuildNumber >= 17763 ? L"Windows Server 2019" : L"Windows Server 2016");
    name += L" (10.0." + std::to_wstring(v.dwBuildNumber) + L")";
  } else {
    // Versions not listed above are spelled out as major.minor.build.
    name = L"Windows " + std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion) + L"." +
           std::to_wstring(v.dwBuildNumber);
  }
  if (v.wServicePackMajor != 0) name += L" SP" + std::to_wstring(v.wServicePackMajor);
  return name + L" " + get_platform_name(record->native_platform);
}

}  // namespace tyk::environment::os_version
