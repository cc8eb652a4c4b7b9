// Shell folders, program files folders and the executable's own path.
#include <shlobj.h>
#include <winternl.h>

#include "exceptions/exceptions.h"
#include "utils/environment.h"
#include "utils/files.h"
#include "utils/os_version.h"
#include "utils/registry.h"

namespace tyk::files {

namespace {

using tyk::exceptions::error;
namespace os_version = tyk::environment::os_version;

constexpr wchar_t kShellFolders[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// A folder lookup's outcome: the path, or the Win32 code of its failure.
struct lookup {
  std::wstring path;
  DWORD error = ERROR_SUCCESS;
};

// The size check follows these calls' return convention. On success they return the length without
// the terminator; when the buffer is short they return the size needed with it. A path of exactly
// MAX_PATH characters therefore needs MAX_PATH + 1 and is rejected.
lookup from_system_call(UINT(WINAPI* call)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  UINT n = call(buffer, MAX_PATH);
  if (n == 0) return {{}, GetLastError()};
  if (n > MAX_PATH) return {{}, ERROR_MORE_DATA};
  return {std::wstring(buffer, n)};
}

lookup from_registry(HKEY root, const wchar_t* value) {
  std::wstring path;
  if (!tyk::registry::get_string(root, kShellFolders, value, path)) return {{}, GetLastError()};
  // The caller's buffers hold MAX_PATH characters with the terminator.
  if (path.size() >= MAX_PATH) return {{}, ERROR_MORE_DATA};
  return {path};
}

lookup from_environment(const wchar_t* reference) {
  wchar_t buffer[MAX_PATH];
  // The returned count includes the terminator, so n > MAX_PATH means the expansion did not fit.
  DWORD n = ExpandEnvironmentStringsW(reference, buffer, MAX_PATH);
  if (n == 0) return {{}, GetLastError()};
  if (n > MAX_PATH) return {{}, ERROR_MORE_DATA};
  if (buffer[0] == L'%') return {{}, ERROR_PATH_NOT_FOUND};  // the variable is not defined
  return {buffer};
}

// Any registry failure, not only a missing value, falls back to the environment variable, and the
// caller then sees the environment's error.
lookup user_folder(const wchar_t* value, const wchar_t* reference) {
  lookup found = from_registry(HKEY_CURRENT_USER, value);
  return found.error ? from_environment(reference) : found;
}

// GetCurrentProcess(): the pseudo handle of the calling process.
HANDLE current_process() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

}  // namespace

// SHGetFolderPathW is tried first, and a fallback is chosen only when it fails. The fallback is
// picked from the CSIDL with its flag bits masked off, so CSIDL_APPDATA | CSIDL_FLAG_CREATE still
// takes the AppData route. A CSIDL with no fallback throws the shell's HRESULT as its code.
std::wstring get_known_folder(int csidl) {
  wchar_t buffer[MAX_PATH];
  HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
  if (SUCCEEDED(hr)) return buffer;
  lookup found;
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_WINDOWS: found = from_system_call(GetWindowsDirectoryW); break;
    case CSIDL_SYSTEM: found = from_system_call(GetSystemDirectoryW); break;
    case CSIDL_PROGRAM_FILES:
      try {
        found.path = get_program_files_folder();
      } catch (const error& e) {
        found.error = e.code();
      }
      break;
    // Common AppData comes only from the machine registry value, with no environment fallback.
    case CSIDL_COMMON_APPDATA: found = from_registry(HKEY_LOCAL_MACHINE, L"Common AppData"); break;
    case CSIDL_APPDATA: found = user_folder(L"AppData", L"%APPDATA%"); break;
    case CSIDL_LOCAL_APPDATA: found = user_folder(L"Local AppData", L"%LOCALAPPDATA%"); break;
    default: found.error = static_cast<DWORD>(hr);
  }
  if (found.error == ERROR_SUCCESS) return found.path;
  throw error(found.error, "Unable to retrieve a path of the known folder (%d)!", csidl);
}

// Only 32-bit native Windows reads ProgramFiles. Every other native platform reads
// ProgramFiles(x86), so the 32-bit folder comes back whatever the process's own bitness. The
// environment variable wins, and a missing one falls through to the registry value under
// CurrentVersion.
std::wstring get_program_files_folder() {
  bool x86 = os_version::get_native_platform() == os_version::platform_x86;
  try {
    return tyk::environment::get_variable(x86 ? L"ProgramFiles" : L"ProgramFiles(x86)");
  } catch (const error&) {
  }
  std::wstring path;
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, kCurrentVersion, x86 ? L"ProgramFilesDir" : L"ProgramFilesDir (x86)",
                                path))
    return path;
  throw error(GetLastError(), "Unable to query registry for \"Program Files\" directory!");
}

// The names chosen give the requested platform's folder as seen from this process. A WOW64 process
// asking for x64 reads CommonProgramW6432 or the 64-bit registry view. x86 or Arm requested on a
// different native platform take the suffixed names. Otherwise the plain names and the default
// view 0 are used; for example, x64 asked from a 64-bit process reads CommonProgramFiles.
std::wstring get_common_program_files_folder(int platform) {
  int native = os_version::get_native_platform();
  bool wow64 = os_version::runs_under_wow64();
  const wchar_t* variable = L"CommonProgramFiles";
  const wchar_t* value = L"CommonFilesDir";
  REGSAM view = 0;
  if (platform == os_version::platform_x64 && wow64) {
    variable = L"CommonProgramW6432";
    view = KEY_WOW64_64KEY;
  } else if (platform == os_version::platform_x86 && native != os_version::platform_x86) {
    variable = L"CommonProgramFiles(x86)";
    value = L"CommonFilesDir (x86)";
  } else if (platform == os_version::platform_arm && native != os_version::platform_arm) {
    variable = L"CommonProgramFiles(Arm)";
    value = L"CommonFilesDir (Arm)";
  }
  try {
    return tyk::environment::get_variable(variable);
  } catch (const error&) {
  }
  std::wstring path;
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, kCurrentVersion, value, path, view)) return path;
  throw error(GetLastError(), "Unable to query registry for \"Program Files\\Common Files\" directory!");
}

std::wstring get_module_path() {
  // psapi's function, exported by kernel32 as K32GetMappedFileNameW since Windows 7.
  using get_mapped_file_name = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  auto mapped_file_name =
      kernel32 ? reinterpret_cast<get_mapped_file_name>(GetProcAddress(kernel32, "K32GetMappedFileNameW")) : nullptr;
  constexpr DWORD kChars = 32768;
  std::wstring path(kChars, L'\0');
  // The executable's module handle is its image base.
  DWORD n = mapped_file_name ? mapped_file_name(current_process(), GetModuleHandleW(nullptr), path.data(), kChars) : 0;
  if (n == 0) throw error(GetLastError(), "Unable to retrieve the path of the module!");
  // Trims the buffer to the n characters written before it is converted to a DOS path.
  path.resize(n);
  return nt_path_to_dos_path(path);
}

}  // namespace tyk::files
