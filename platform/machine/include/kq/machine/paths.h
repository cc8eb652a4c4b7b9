// Windows paths of the machine and their host paths: "C:\x\Y" is <root>/drive_c/x/Y,
// either slash accepted, existing names found without regard to case.
#pragma once
#include <string>
#include <string_view>

namespace kq::machine {

// Normalised absolute Windows path ("C:\a\b", no "." or "..", no trailing separator
// except for the root), resolving a relative path against cwd. Empty on a path that
// names no place of the machine (another drive, a device, an empty text).
std::wstring normalize_windows_path(std::wstring_view path, std::wstring_view cwd = L"C:\\");
// Host path for a normalised Windows path: existing components are matched without
// case, the rest kept as written. Empty when the path is not on drive C.
std::string host_path(std::wstring_view windows_path);
// Windows path of a host path inside drive_c (empty when outside).
std::wstring windows_path(const std::string& host);

}  // namespace kq::machine
