// The machine image's Windows version and processor, as ntdll and kernel32 report them.
#include <winternl.h>
#include <wow64apiset.h>

#include <cstring>

#include "fault_path.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using namespace kq::win32;

namespace {

constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);

// Only the pseudo-handle -1 matches, so a real handle to this same process is refused.
bool is_current_process(HANDLE process) { return process == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Only a 64-bit Windows runs 32-bit processes under WOW64.
bool runs_under_wow64() { return identity().wow64 && os_is_64bit(); }

USHORT native_machine() {
  // An arch fact that is missing or unrecognised maps to AMD64.
  std::string arch = image_facts("os").get("arch", "amd64").asString();
  if (arch == "x86") return IMAGE_FILE_MACHINE_I386;
  if (arch == "arm64") return IMAGE_FILE_MACHINE_ARM64;
  if (arch == "arm") return IMAGE_FILE_MACHINE_ARMNT;
  if (arch == "ia64") return IMAGE_FILE_MACHINE_IA64;
  return IMAGE_FILE_MACHINE_AMD64;
}

void fill_version(OSVERSIONINFOW* info, bool extended) {
  // In a fault, from what the fault path read before: the image's facts take a lock and
  // may need the database, which the faulting thread may hold.
  kq::win32::fault_path::Version prepared;
  if (kq::win32::fault_path::active() && kq::win32::fault_path::prepared_version(&prepared)) {
    kq::win32::fault_path::fill(prepared, info, extended);
    return;
  }
  Json::Value os = image_facts("os");
  info->dwMajorVersion = os.get("major", 10).asUInt();
  info->dwMinorVersion = os.get("minor", 0).asUInt();
  info->dwBuildNumber = os.get("build", 0).asUInt();
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Keeps at most 127 UTF-16 units so the 128-unit field, already zeroed, keeps a terminator.
  std::wstring csd = text::from_utf8(os.get("csd", "").asString()).substr(0, 127);
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  csd.copy(info->szCSDVersion, csd.size());
  if (extended) {
    // Only valid when the caller checked that the structure was sized as the extended form.
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    ex->wServicePackMajor = static_cast<WORD>(os.get("service_pack_major", 0).asUInt());
    ex->wServicePackMinor = static_cast<WORD>(os.get("service_pack_minor", 0).asUInt());
    ex->wSuiteMask = static_cast<WORD>(os.get("suite_mask", 256).asUInt());
    ex->wProductType = static_cast<BYTE>(os.get("product_type", 1).asUInt());
    ex->wReserved = 0;
  }
}

// Index of a VER_* type bit in the condition mask (three bits per type).
int condition_shift(DWORD type) {
  // The type must be exactly one bit. For example, VER_BUILDNUMBER (1<<2) gives shift 6, and a
  // combination of bits gives -1.
  for (int i = 0; i < 8; ++i)
    if (type == (1u << i)) return i * 3;
  return -1;
}

BYTE condition_of(DWORDLONG mask, DWORD type) { return static_cast<BYTE>((mask >> condition_shift(type)) & 7); }

// Any other condition, such as VER_AND or VER_OR, counts as not holding.
bool holds(ULONGLONG actual, ULONGLONG wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

}  // namespace

extern "C" {

NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  if (!info) return kStatusInvalidParameter;
  // The size field alone decides which structure the caller passed. Any other size is rejected.
  bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
  if (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return kStatusInvalidParameter;
  fill_version(info, extended);
  return STATUS_SUCCESS;
}

PTEB NtCurrentTeb(void) {
  // Each thread has its own zeroed block, refreshed on every call; only these two fields are
  // filled.
  thread_local TEB teb{};
  static int wow64_marker;
  // A non-null address here tells callers the process runs under WOW64.
  teb.Reserved2[19] = runs_under_wow64() ? &wow64_marker : nullptr;  // WOW32Reserved
  teb.ProcessEnvironmentBlock = RtlGetCurrentPeb();
  return &teb;
}

BOOL WINAPI IsWow64Process2(HANDLE process, USHORT* process_machine, USHORT* native) {
  if (!process_machine) return fail(ERROR_INVALID_PARAMETER);
  if (!is_current_process(process)) return fail(ERROR_INVALID_HANDLE);
  *process_machine = runs_under_wow64() ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_UNKNOWN;
  if (native) *native = native_machine();
  return TRUE;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG mask, DWORD type, BYTE condition) {
  // A zero condition leaves the mask unchanged. Every bit set in type gets the condition:
  // major|minor with 3 sets bits 0-2 and 3-5 to 3, giving 0x1B.
  if (!condition) return mask;
  for (int i = 0; i < 8; ++i)
    if (type & (1u << i)) {
      int shift = i * 3;
      mask = (mask & ~(ULONGLONG(7) << shift)) | (ULONGLONG(condition & 7) << shift);
    }
  return mask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW wanted, DWORD type_mask, DWORDLONG mask) {
  if (!wanted || !type_mask || wanted->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))
    return fail(ERROR_BAD_ARGUMENTS);
  // Each requested type must have a nonzero condition in the mask, or the call fails.
  for (int i = 0; i < 8; ++i)
    if ((type_mask & (1u << i)) && !((mask >> (i * 3)) & 7)) return fail(ERROR_BAD_ARGUMENTS);
  OSVERSIONINFOEXW actual{};
  actual.dwOSVersionInfoSize = sizeof actual;
  // Checks against the same values RtlGetVersion reports, including the fault-path copy.
  fill_version(reinterpret_cast<OSVERSIONINFOW*>(&actual), true);

  // Major, minor and service-pack numbers compare as one version: the first field that
  // differs decides with its own condition; when all are equal the last one does.
  struct Field {
    DWORD type;
    ULONGLONG actual, wanted;
  };
  const Field version[] = {{VER_MAJORVERSION, actual.dwMajorVersion, wanted->dwMajorVersion},
                           {VER_MINORVERSION, actual.dwMinorVersion, wanted->dwMinorVersion},
                           {VER_SERVICEPACKMAJOR, actual.wServicePackMajor, wanted->wServicePackMajor},
                           {VER_SERVICEPACKMINOR, actual.wServicePackMinor, wanted->wServicePackMinor}};
  bool ok = true;
  const Field* last = nullptr;
  // Actual 10.0 against wanted 6.2 with >= decides on major (10 >= 6) and never looks at minor.
  // Actual 10.0 against wanted 10.1 reaches minor, and 0 >= 1 fails.
  for (const Field& f : version) {
    if (!(type_mask & f.type)) continue;
    last = &f;
    if (f.actual != f.wanted) {
      ok = holds(f.actual, f.wanted, condition_of(mask, f.type));
      last = nullptr;
      break;
    }
  }
  // When every requested field matches, the last requested field's condition decides, so
  // VER_GREATER alone fails on an exact match.
  if (last) ok = holds(last->actual, last->wanted, condition_of(mask, last->type));

  const Field single[] = {{VER_BUILDNUMBER, actual.dwBuildNumber, wanted->dwBuildNumber},
                          {VER_PLATFORMID, actual.dwPlatformId, wanted->dwPlatformId},
                          {VER_PRODUCT_TYPE, actual.wProductType, wanted->wProductType}};
  for (const Field& f : single)
    if (ok && (type_mask & f.type)) ok = holds(f.actual, f.wanted, condition_of(mask, f.type));
  if (ok && (type_mask & VER_SUITENAME)) {
    WORD have = actual.wSuiteMask, want = wanted->wSuiteMask;
    // VER_OR passes on any shared bit; any other condition needs every wanted bit present.
    ok = condition_of(mask, VER_SUITENAME) == VER_OR ? (have & want) != 0 : (have & want) == want;
  }
  if (!ok) return fail(ERROR_OLD_WIN_VERSION);
  // Success clears the last error so callers do not see a stale one.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int WINAPI GetSystemMetrics(int index) {
  switch (index) {
    case SM_SERVERR2:
      try {
        // A failure reading the facts reports 0.
        return image_facts("os").get("server_r2", false).asBool() ? 1 : 0;
      } catch (const std::exception&) {
        return 0;
      }
    case SM_SHUTTINGDOWN: {
      // In a fault, as last read before it: the faulting thread may be inside the database.
      if (kq::win32::fault_path::active()) return kq::win32::fault_path::shutting_down();
      try {
        const bool shutting = kq::machine::meta("shutting_down") == "1";
        // Records the value so that a later call during a fault can return it without touching the
        // database.
        kq::win32::fault_path::note_shutting_down(shutting);
        return shutting ? 1 : 0;
      } catch (const std::exception&) {
        return 0;
      }
    }
    default: return 0;  // no remote session, and no screen to measure
  }
}

}  // extern "C"
