// Wide paths and files. Pure path functions never fail; directory and delete functions
// answer a bool (the reason in the last error where the system set one); functions that
// ask the system a question throw tyk::exceptions::error with the Win32 code and a
// message naming what failed. Both "\" and "/" separate on input; joins insert "\".
// No state: any thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tyk::files {

// The part after the last separator; the whole path when there is none.
std::wstring get_file_name(const std::wstring& path);
// One trailing separator dropped, then everything from the last separator on; empty
// when no separator remains ("C:\" and "file" have no parent).
std::wstring get_parent_folder(const std::wstring& path);
// Joined with exactly one separator; an empty part gives the other.
std::wstring path_combine(const std::wstring& first, const std::wstring& second);
// The first part trimmed of blanks and tabs and unquoted, joined with one "\" unless
// either side brings a separator (then the second is appended as it is), and quoted
// again when it was quoted.
std::wstring path_combine_trimmed(const std::wstring& first, const std::wstring& second);

// Creates every missing level; true when the path is a directory afterwards.
bool create_directory_chain(const std::wstring& path, SECURITY_ATTRIBUTES* security = nullptr);
// Deletes a directory with everything in it (read-only files too; links are removed,
// not followed); true when the path is no directory afterwards. An empty path: false.
bool remove_directory_tree(const std::wstring& path);
// Deletes a file even when read-only; false for a missing path or a directory.
bool delete_file(const std::wstring& path);
// Creates the folder when missing and checks that it can be opened for writing; throws.
void ensure_writable_directory(const std::wstring& path);
// %TMP%, else %TEMP%, else <Windows>\Temp, else <system drive>\Temp: the first that is
// a writable folder (created when missing); throws when none is.
std::wstring get_temp_folder();

using walk_callback = std::function<void(const std::wstring& folder, const WIN32_FIND_DATAW& entry)>;
// Calls back for every entry of `folder` matching `pattern` ("." and ".." skipped); no
// match is no error; a failing search throws.
void walk_directory(const std::wstring& folder, const std::wstring& pattern, const walk_callback& callback);
// Full paths of the matching entries, files and folders, in the system's order.
std::vector<std::wstring> enum_directory(const std::wstring& folder, const std::wstring& pattern);

// The DOS path of the running executable.
std::wstring get_module_path();
// The path of a shell folder (CSIDL, flags allowed), with registry and environment
// fallbacks for the Windows, system, program files and application data folders.
std::wstring get_known_folder(int csidl);
// The program files folder of 32-bit programs.
std::wstring get_program_files_folder();
// The common files folder of a platform (os_version platform numbers).
std::wstring get_common_program_files_folder(int platform);

// An NT path as Windows reports it for mapped images ("\Device\HarddiskVolume3\x") as a
// DOS path ("C:\x"), a UNC path, a volume GUID path (a volume without a drive) or, for a
// device that is no volume, "\\.\GLOBALROOT\Device\...".
std::wstring nt_path_to_dos_path(const std::wstring& nt_path);
// "\Device\HarddiskVolumeN\x" as "\\?\Volume{...}\x"; throws ERROR_PATH_NOT_FOUND when
// no volume has that device.
std::wstring nt_path_to_volume_guid_path(const std::wstring& nt_path);
// "\\?\Volume{...}\x" as "<first mount point>x"; a volume without one keeps the form.
std::wstring volume_guid_path_to_dos_path(const std::wstring& path);

// A file version: the fixed file information's most and least significant words.
struct file_version {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
};

}  // namespace tyk::files

// The version resource of a module file. Throws tyk::exceptions::error (code -1,
// "get_version: '<path>'") with the failed step's error nested inside.
tyk::files::file_version get_version(const std::wstring& path);
// The whole content of an open file, read from offset 0 (the file pointer is not used);
// throws for a failure or a file of 2 GiB or more.
std::vector<BYTE> get_file_content(HANDLE file);
// Creates the parent folders and makes the file hold exactly `size` bytes of `data`;
// throws on failure.
void set_file_content(const std::wstring& path, const void* data, size_t size);
