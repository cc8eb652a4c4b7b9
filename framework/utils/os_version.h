// The running Windows: version thresholds, the native processor under the 32-bit
// process, and a display name. The facts are read once per process into one shared
// record; the first query creates it (and throws tyk::exceptions::error when it cannot:
// the next query tries again). Any thread.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

namespace tyk::environment::os_version {

// Native platforms.
inline constexpr int platform_x86 = 1;
inline constexpr int platform_x64 = 2;
inline constexpr int platform_ia64 = 3;
inline constexpr int platform_arm = 4;
inline constexpr int platform_arm64 = 5;

namespace detail {

struct os_version_private {
  // Reads the version (RtlGetVersion) and the native platform; throws on failure.
  os_version_private();
  OSVERSIONINFOEXW version;
  int native_platform;
};

std::shared_ptr<os_version_private> get_instance();

}  // namespace detail

// (major, minor) thresholds; a major above 6 satisfies every 6.x one.
bool is_windows_vista_or_greater();
bool is_windows7_sp1_or_greater();  // 6.1 with a service pack, or later
bool is_windows8_or_greater();
bool is_windows8_1_or_greater();
bool is_windows8_1();  // exactly 6.3
// A 32-bit x86 Windows.
bool is_x86_system();
int get_native_platform();
// The WOW64 field of the thread environment block: set in a 32-bit process on 64-bit
// Windows. Any thread, no failure.
bool runs_under_wow64();

// "x86", "x64", "ia64", "arm", "arm64"; another number throws (code -1).
std::wstring get_platform_name(int platform);
// IMAGE_FILE_MACHINE_* to a platform; another value throws ERROR_UNSUPPORTED_TYPE.
int platform_from_image_machine(unsigned image_machine);
// For example "Windows 10 (10.0.19045) x64" or "Windows 7 SP1 x86".
std::wstring get_display_name();

}  // namespace tyk::environment::os_version
