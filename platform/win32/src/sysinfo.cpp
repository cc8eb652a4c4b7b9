#include <unistd.h>

#include "fault_path.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using kq::win32::fail;

namespace {

// Read anew for each machine the process is pointed at.
Json::Value os() { return kq::win32::image_facts("os"); }

void fill_system_info(LPSYSTEM_INFO si, bool native) {
  *si = SYSTEM_INFO{};
  bool x64 = os().get("arch", "amd64").asString() == "amd64";
  bool wow = kq::win32::identity().wow64;
  si->wProcessorArchitecture =
      (x64 && (native || !wow)) ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  si->dwPageSize = 4096;
  si->dwAllocationGranularity = 65536;
  si->dwNumberOfProcessors = os().get("processors", 4).asUInt();
  si->dwActiveProcessorMask = (DWORD_PTR(1) << si->dwNumberOfProcessors) - 1;
  si->dwProcessorType = x64 ? 8664 : 586;
  si->wProcessorLevel = 6;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(wow ? 0xFFFEFFFFull : 0x7FFFFFFEFFFFull);
}

BOOL version_ex(LPOSVERSIONINFOW info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  // In a fault, from what the fault path read before (the image's facts take a lock and
  // may need the database, which the faulting thread may hold).
  kq::win32::fault_path::Version prepared;
  if (kq::win32::fault_path::active() && kq::win32::fault_path::prepared_version(&prepared)) {
    if (prepared.error) return fail(prepared.error);
    kq::win32::fault_path::fill(prepared, info, info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW));
    return TRUE;
  }
  const Json::Value& v = os();
  // A test makes the call fail with the image's code.
  if (DWORD error = v.get("get_version_ex_error", 0).asUInt()) return fail(error);
  // The programs of the machine carry a manifest that declares the current Windows
  // versions, so the true version is reported.
  info->dwMajorVersion = v.get("major", 10).asUInt();
  info->dwMinorVersion = v.get("minor", 0).asUInt();
  info->dwBuildNumber = v.get("build", 0).asUInt();
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::wstring csd = text::from_utf8(v.get("csd", "").asString());
  std::wstring_view(csd).substr(0, 127).copy(info->szCSDVersion, 127);
  info->szCSDVersion[std::min<size_t>(csd.size(), 127)] = 0;
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = static_cast<WORD>(v.get("service_pack_major", 0).asUInt());
    ex->wServicePackMinor = static_cast<WORD>(v.get("service_pack_minor", 0).asUInt());
    ex->wSuiteMask = static_cast<WORD>(v.get("suite_mask", 256).asUInt());
    ex->wProductType = static_cast<BYTE>(v.get("product_type", 1).asUInt());
    ex->wReserved = 0;
  }
  return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
  return kq::win32::guarded_entry("GetVersionExW", BOOL(FALSE), [&] { return version_ex(info); });
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO si) { fill_system_info(si, false); }
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO si) { fill_system_info(si, true); }

LANGID WINAPI GetUserDefaultUILanguage(void) { return static_cast<LANGID>(os().get("ui_language", 1033).asUInt()); }
LANGID WINAPI GetSystemDefaultUILanguage(void) { return GetUserDefaultUILanguage(); }
LANGID WINAPI GetUserDefaultLangID(void) { return GetUserDefaultUILanguage(); }
LANGID WINAPI GetSystemDefaultLangID(void) { return GetUserDefaultUILanguage(); }
LCID WINAPI GetUserDefaultLCID(void) { return GetUserDefaultUILanguage(); }
LCID WINAPI GetSystemDefaultLCID(void) { return GetUserDefaultUILanguage(); }

}  // extern "C"
