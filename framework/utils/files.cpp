/*
 * Provides path string helpers, directory creation and removal, temp-folder discovery, directory
 * enumeration, and whole-file reading and writing on Win32. The pure path functions work on the
 * string alone. get_temp_folder tries each source in turn through ensure_writable_directory, which
 * in turn relies on create_directory_chain. remove_directory_tree recurses through FindFirstFileW
 * and uses delete_file for files. walk_directory holds the search loop, and enum_directory builds
 * on it by collecting full paths.
 */
#include "utils/files.h"

#include <shlobj.h>

#include <algorithm>
#include <cwctype>

#include "exceptions/exceptions.h"

namespace tyk::files {

namespace {

using tyk::exceptions::error;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Closes a search handle on every path out.
struct find_handle {
  HANDLE handle;
  ~find_handle() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

// Closes a file handle on every path out, including exceptions thrown after the file was opened.
struct file_handle {
  HANDLE handle;
  ~file_handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

bool is_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only directory entries named exactly "." or ".." match, so a file with such a name would not be
// skipped.
bool is_dot_entry(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0);
}

// A temporary folder named by an environment variable, or empty when it names none.
std::wstring expand_temp_variable(const wchar_t* reference, const char* failure) {
  wchar_t buffer[MAX_PATH];
  // The returned count includes the terminating NUL, so a value above MAX_PATH means the buffer
  // was too small.
  DWORD n = ExpandEnvironmentStringsW(reference, buffer, MAX_PATH);
  if (n == 0 || n > MAX_PATH) throw error(GetLastError(), failure);
  // An undefined variable comes back as written; it names no folder.
  if (buffer[0] == L'%') throw error(ERROR_ENVVAR_NOT_FOUND, failure);
  return buffer;
}

}  // namespace

std::wstring get_file_name(const std::wstring& path) {
  // For example, "C:\a\b.txt" gives "b.txt". A path ending in a separator gives an empty name.
  size_t last = path.find_last_of(L"\\/");
  return last == std::wstring::npos ? path : path.substr(last + 1);
}

std::wstring get_parent_folder(const std::wstring& path) {
  size_t end = path.size();
  if (end && is_separator(path[end - 1])) --end;
  // For example, "C:\dir\file" finds the separator at index 6 and gives "C:\dir". For "C:\", the
  // trailing separator is dropped first, the search in "C:" finds nothing, and the result is
  // empty.
  size_t last = path.find_last_of(L"\\/", end ? end - 1 : 0);
  if (end == 0 || last == std::wstring::npos) return {};
  return path.substr(0, last);
}

std::wstring path_combine(const std::wstring& first, const std::wstring& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  bool first_ends = is_separator(first.back()), second_begins = is_separator(second.front());
  // For example, "C:\a\" plus "\b" drops the second separator and gives "C:\a\b".
  if (first_ends) return first + (second_begins ? second.substr(1) : second);
  return second_begins ? first + second : first + L'\\' + second;
}

std::wstring path_combine_trimmed(const std::wstring& first, const std::wstring& second) {
  size_t begin = first.find_first_not_of(L" \t");
  std::wstring folder = begin == std::wstring::npos ? std::wstring() : first.substr(begin);
  // When the folder is empty or all blanks, find_last_not_of gives npos, and npos + 1 wraps to 0,
  // which erases nothing harmful.
  folder.erase(folder.find_last_not_of(L" \t") + 1);
  bool quoted = folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"';
  // For example, the first part "  \"C:\Program Files\" " with "x.exe" becomes "\"C:\Program
  // Files\x.exe\"".
  if (quoted) folder = folder.substr(1, folder.size() - 2);
  if (folder.empty()) return second;
  if (!second.empty()) {
    if (!is_separator(folder.back()) && !is_separator(second.front())) folder += L'\\';
    folder += second;
  }
  return quoted ? L'"' + folder + L'"' : folder;
}

bool create_directory_chain(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
  // Each level in turn; existing or inaccessible levels are no reason to stop.
  for (size_t i = 1; i < path.size(); ++i)
    if (is_separator(path[i])) CreateDirectoryW(path.substr(0, i + 1).c_str(), security);
  // Clearing the last error here stops a code left over from the loop from being reported when the
  // final create succeeds or the directory already exists.
  SetLastError(ERROR_SUCCESS);
  CreateDirectoryW(path.c_str(), security);
  // The result depends only on whether the path is a directory at the end. Which intermediate
  // creates failed does not matter.
  return is_directory(path);
}

bool remove_directory_tree(const std::wstring& path) {
  if (path.empty()) return false;
  WIN32_FIND_DATAW entry;
  // A folder that cannot be searched still falls through to the removal attempt below.
  find_handle find{FindFirstFileW((path + L"\\*").c_str(), &entry)};
  if (find.handle != INVALID_HANDLE_VALUE) {
    do {
      if (is_dot_entry(entry)) continue;
      std::wstring child = path_combine(path, entry.cFileName);
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        delete_file(child);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A junction or link: remove the link itself, never what it points to.
        RemoveDirectoryW(child.c_str());
      } else {
        // The results of removing children are ignored. The final is_directory check decides the
        // answer.
        remove_directory_tree(child);
      }
    } while (FindNextFileW(find.handle, &entry));
  }
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DWORD keep = attributes & 0x3126;  // hidden, system, archive, temporary, offline, not indexed
    // Read-only is not in the kept mask, so it is cleared and RemoveDirectoryW can proceed. When
    // no kept bit remains, FILE_ATTRIBUTE_NORMAL is passed instead of zero.
    SetFileAttributesW(path.c_str(), keep ? keep : FILE_ATTRIBUTE_NORMAL);
    // After a failed removal the code pauses 10 ms before the final check below.
    if (!RemoveDirectoryW(path.c_str())) Sleep(10);
  }
  return !is_directory(path);
}

bool delete_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Setting the attributes to zero clears read-only, which would otherwise make DeleteFileW fail.
  SetFileAttributesW(path.c_str(), 0);
  return DeleteFileW(path.c_str()) != FALSE;
}

void ensure_writable_directory(const std::wstring& path) {
  if (!create_directory_chain(path, nullptr))
    throw error(GetLastError(), L"Unable to create directory '%s'!", path.c_str());
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a directory as a handle. Asking for write and
  // append data makes the open itself the write check.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw error(GetLastError(), L"Unable to open directory '%s' for writing!", path.c_str());
  CloseHandle(h);
}

std::wstring get_temp_folder() {
  std::wstring folder;
  // The lambda catches only tyk errors and reports whether the produced folder was usable.
  // `folder` keeps the last produced value either way.
  auto usable = [&](auto produce) {
    try {
      folder = produce();
      ensure_writable_directory(folder);
      return true;
    } catch (const error&) {
      return false;
    }
  };
  if (usable([] { return expand_temp_variable(L"%TMP%", "Unable to expand %TMP% environment variable!"); }))
    return folder;
  if (usable([] { return expand_temp_variable(L"%TEMP%", "Unable to expand %TEMP% environment variable!"); }))
    return folder;
  std::wstring windows;
  if (usable([&] {
        // `windows` is captured before the writability check, so the drive fallback below can use
        // it even when <Windows>\Temp was not usable.
        windows = get_known_folder(CSIDL_WINDOWS);
        return windows + L"\\Temp";
      }))
    return folder;
  // If get_known_folder threw, `windows` is still empty and this throws. Otherwise, "C:\Windows"
  // gives "C:" followed by "\Temp".
  if (windows.size() < 4 || windows[1] != L':' || !std::iswalpha(windows[0]))
    throw error(ERROR_INVALID_DATA, "Unable to retrieve the system drive letter!");
  folder = windows.substr(0, 2) + L"\\Temp";
  ensure_writable_directory(folder);
  return folder;
}

void walk_directory(const std::wstring& folder, const std::wstring& pattern, const walk_callback& callback) {
  std::wstring search = folder + L"\\" + pattern;
  WIN32_FIND_DATAW entry;
  find_handle find{FindFirstFileW(search.c_str(), &entry)};
  if (find.handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A pattern that matches nothing is not an error, and the callback is never called.
    if (code == ERROR_FILE_NOT_FOUND) return;
    throw error(code, L"Unable to enumerate directory '%ls'!", search.c_str());
  }
  do {
    if (!is_dot_entry(entry)) callback(folder, entry);
  } while (FindNextFileW(find.handle, &entry));
  // The loop ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES marks a complete walk.
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) throw error(code, L"Unable to enumerate directory '%ls'!", search.c_str());
}

std::vector<std::wstring> enum_directory(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> paths;
  walk_directory(folder, pattern, [&](const std::wstring& parent, const WIN32_FIND_DATAW& entry) {
    paths.push_back(path_combine(parent, entry.cFileName));
  });
  return paths;
}

}  // namespace tyk::files

using tyk::exceptions::error;

std::vector<BYTE> get_file_content(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) throw error(GetLastError(), "get_file_content: GetFileSizeEx");
  // The 2 GiB limit keeps the size within a DWORD for the single ReadFile below.
  if (size.QuadPart >= 0x80000000LL) throw error(ERROR_FILE_TOO_LARGE, "get_file_content");
  std::vector<BYTE> content(static_cast<size_t>(size.QuadPart));
  // A zeroed OVERLAPPED makes the read start at offset 0, whatever the file pointer is.
  OVERLAPPED from_start{};
  DWORD read = 0;
  // An empty file skips ReadFile and gives an empty vector.
  if (!content.empty() && !ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, &from_start))
    throw error(GetLastError(), "get_file_content: ReadFile");
  // If fewer bytes arrive than the size announced, the result is trimmed to what was read.
  content.resize(read);
  return content;
}

void set_file_content(const std::wstring& path, const void* data, size_t size) {
  // The result is not checked here. A missing parent shows up as the CreateFileW failure below.
  tyk::files::create_directory_chain(tyk::files::get_parent_folder(path), nullptr);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw error(GetLastError(), L"set_file_content '%ls'", path.c_str());
  tyk::files::file_handle file{h};
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  const BYTE* bytes = static_cast<const BYTE*>(data);
  // This loops on the bytes actually written, in chunks of at most 1 GiB, so a partial write
  // continues where it stopped.
  for (size_t done = 0; done < size;) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30)), written = 0;
    if (!WriteFile(h, bytes + done, chunk, &written, nullptr)) throw error(GetLastError(), "set_file_content");
    done += written;
  }
  // This cuts the file at the current position, so exactly `size` bytes remain.
  if (!SetEndOfFile(h)) throw error(GetLastError(), "set_file_content");
}
