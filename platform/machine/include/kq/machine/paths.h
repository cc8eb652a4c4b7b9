// Windows paths of the machine and their host paths: "C:\x\Y" is <root>/drive_c/x/Y,
// either slash accepted, existing names found without regard to case.
#pragma once
#include <string>
#include <string_view>

namespace kq::machine {

// A path made absolute as GetFullPathNameW makes it, for any drive, share or device
// path: separators as backslashes and runs of them one, a relative path taken against
// cwd, "." and ".." gone (".." never climbs above "C:\", "\\server\share", "\\.\" or
// "\\?\", whose prefix stays), one trailing period off every segment but the last unless
// it is all periods, every trailing period and space off the last segment unless a
// separator follows it; a trailing separator stays. Empty for an empty text.
std::wstring full_path_name(std::wstring_view path, std::wstring_view cwd);
// Normalised absolute Windows path of the machine ("C:\a\b": full_path_name without a
// "\\?\" prefix and without a trailing separator except for the root), resolving a
// relative path against cwd. Empty on a path that names no place of the machine
// (another drive, a device, a share, an empty text).
std::wstring normalize_windows_path(std::wstring_view path, std::wstring_view cwd = L"C:\\");
// Host path for a normalised Windows path: existing components are matched without
// case, the rest kept as written. Empty when the path is not on drive C.
std::string host_path(std::wstring_view windows_path);
// Windows path of a host path inside drive_c (empty when outside).
std::wstring windows_path(const std::string& host);

}  // namespace kq::machine
