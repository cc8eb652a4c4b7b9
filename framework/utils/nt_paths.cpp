// NT device paths (as Windows reports them for mapped images) to DOS paths.
#include <shlobj.h>

#include <vector>

#include "exceptions/exceptions.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace tyk::files {

namespace {

using tyk::exceptions::error;

// Compares only prefix.size() characters, case-insensitively. The size test comes first, so a text
// shorter than the prefix never matches.
bool starts_with_nocase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         nocase::compare(text.c_str(), prefix.c_str(), text.size(), prefix.size(), prefix.size()) == 0;
}

// Closes the enumeration on every exit from nt_path_to_volume_guid_path, including a match
// returned inside the loop and a throw.
struct volume_search {
  HANDLE handle;
  ~volume_search() {
    if (handle != INVALID_HANDLE_VALUE) FindVolumeClose(handle);
  }
};

}  // namespace

std::wstring nt_path_to_dos_path(const std::wstring& nt_path) {
  if (nt_path.empty()) throw error(ERROR_INVALID_PARAMETER, "nt_path_to_dos_path: empty path");
  static const std::wstring lanman = L"\\Device\\LanmanRedirector\\", mup = L"\\Device\\Mup\\",
                            system_root = L"\\SystemRoot\\";
  if (starts_with_nocase(nt_path, lanman)) return L"\\\\" + nt_path.substr(lanman.size());
  if (starts_with_nocase(nt_path, mup)) return L"\\\\" + nt_path.substr(mup.size());
  if (starts_with_nocase(nt_path, system_root))
    return get_known_folder(CSIDL_WINDOWS) + L"\\" + nt_path.substr(system_root.size());
  std::wstring volume_path;
  try {
    volume_path = nt_path_to_volume_guid_path(nt_path);
  } catch (const error& e) {
    if (e.code() != ERROR_PATH_NOT_FOUND) throw;
    return L"\\\\.\\GLOBALROOT" + nt_path;  // a device that is no volume
  }
  return volume_guid_path_to_dos_path(volume_path);
}

std::wstring nt_path_to_volume_guid_path(const std::wstring& nt_path) {
  wchar_t name[64];
  volume_search search{FindFirstVolumeW(name, 64)};
  if (search.handle == INVALID_HANDLE_VALUE) throw error(GetLastError(), "Unable to enumerate volumes!");
  do {
    std::wstring volume(name);  // "\\?\Volume{...}\"
    if (volume.size() < 6) continue;
    wchar_t device[MAX_PATH];
    std::wstring bare = volume.substr(4, volume.size() - 5);
    if (!QueryDosDeviceW(bare.c_str(), device, MAX_PATH)) continue;
    // The appended backslash keeps \Device\HarddiskVolume1 from matching a path on
    // \Device\HarddiskVolume10.
    std::wstring prefix = std::wstring(device) + L"\\";
    if (starts_with_nocase(nt_path, prefix)) return volume + nt_path.substr(prefix.size());
  } while (FindNextVolumeW(search.handle, name, 64));
  DWORD code = GetLastError();
  // Running out of volumes becomes ERROR_PATH_NOT_FOUND, which is the code nt_path_to_dos_path
  // turns into a GLOBALROOT path.
  throw error(code == ERROR_NO_MORE_FILES ? ERROR_PATH_NOT_FOUND : code,
              L"Unable to convert NT path '%ls' to a volume GUID path!", nt_path.c_str());
}

std::wstring volume_guid_path_to_dos_path(const std::wstring& path) {
  size_t end = path.find(L'\\', 4);
  std::wstring volume = end == std::wstring::npos ? path : path.substr(0, end + 1);
  DWORD needed = 0;
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &needed) && GetLastError() != ERROR_MORE_DATA)
    throw error(GetLastError(), L"Unable to retrieve volume paths for volume '%ls'!", volume.c_str());
  std::vector<wchar_t> names(needed + 1, L'\0');
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), needed, &needed))
    throw error(GetLastError(), L"Unable to retrieve volume paths for volume '%ls'!", volume.c_str());
  std::wstring first(names.data());
  if (first.empty()) return path;  // no drive letter nor folder: keep the volume form
  return first + path.substr(volume.size());
}

}  // namespace tyk::files
