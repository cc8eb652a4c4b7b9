/*
 * Path helpers on wide strings. PathFindOnPathW and PathSearchAndQualifyW share find_on_path,
 * which tries the caller's folders, then the current, system, Windows\System and Windows folders,
 * then each PATH entry, and takes the first folder where the joined name exists, returned as a
 * full path. The in-place functions assume buffers of MAX_PATH characters.
 */
#include <shlwapi.h>

#include <cwchar>
#include <vector>

#include "internal.h"

using namespace kq::win32;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring join(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty()) return name;
  // A backslash is added only when the folder does not already end in a separator.
  return is_separator(folder.back()) ? folder + name : folder + L'\\' + name;
}

// The folders PathFindOnPathW searches after the caller's own.
std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> out;
  wchar_t buf[MAX_PATH];
  // Results of MAX_PATH or more are skipped, since they report a needed size rather than a folder.
  if (DWORD n = GetCurrentDirectoryW(MAX_PATH, buf); n && n < MAX_PATH) out.emplace_back(buf, n);
  if (UINT n = GetSystemDirectoryW(buf, MAX_PATH); n && n < MAX_PATH) out.emplace_back(buf, n);
  if (UINT n = GetWindowsDirectoryW(buf, MAX_PATH); n && n < MAX_PATH) {
    out.emplace_back(std::wstring(buf, n) + L"\\System");
    out.emplace_back(buf, n);
  }
  std::wstring path = env_get(L"PATH");
  // PATH is split on semicolons with empty entries skipped; e.g. C:\a;;C:\b yields C:\a and C:\b.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(L';', i);
    if (j == std::wstring::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool find_on_path(const wchar_t* name, const PCWSTR* other, std::wstring* found) {
  std::vector<std::wstring> folders;
  for (; other && *other; ++other) folders.emplace_back(*other);
  for (auto& f : search_folders()) folders.push_back(std::move(f));
  for (const auto& folder : folders) {
    std::wstring candidate = join(folder, name);
    if (PathFileExistsW(candidate.c_str())) {
      wchar_t full[MAX_PATH];
      DWORD n = GetFullPathNameW(candidate.c_str(), MAX_PATH, full, nullptr);
      *found = n && n < MAX_PATH ? std::wstring(full, n) : candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

LPWSTR WINAPI PathAddBackslashW(LPWSTR path) {
  if (!path) return nullptr;
  size_t n = wcslen(path);
  // Already ending in a backslash, the pointer to the terminator comes back; null when another
  // backslash would not fit in MAX_PATH.
  if (n && path[n - 1] == L'\\') return path + n;
  if (n + 1 >= MAX_PATH) return nullptr;
  path[n] = L'\\';
  path[n + 1] = 0;
  return path + n + 1;
}

BOOL WINAPI PathFileExistsW(LPCWSTR path) {
  if (!path) return FALSE;
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

LPWSTR WINAPI PathFindExtensionW(LPCWSTR path) {
  if (!path) return nullptr;
  const wchar_t* dot = nullptr;
  const wchar_t* p = path;
  for (; *p; ++p) {
    // A backslash or space cancels an earlier dot, so C:\a.b\c has no extension and the pointer to
    // the terminator is returned.
    if (*p == L'\\' || *p == L' ') dot = nullptr;
    else if (*p == L'.') dot = p;
  }
  return const_cast<LPWSTR>(dot ? dot : p);
}

LPWSTR WINAPI PathFindFileNameW(LPCWSTR path) {
  if (!path) return nullptr;
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p)
    if ((*p == L'\\' || *p == L'/' || *p == L':') && p[1] && !is_separator(p[1])) name = p + 1;
  return const_cast<LPWSTR>(name);
}

BOOL WINAPI PathFindOnPathW(LPWSTR path, PCWSTR* other) {
  if (!path || !*path) return FALSE;
  std::wstring found;
  if (!find_on_path(path, other, &found) || found.size() >= MAX_PATH) return FALSE;
  found.copy(path, found.size());
  path[found.size()] = 0;
  return TRUE;
}

BOOL WINAPI PathIsRelativeW(LPCWSTR path) {
  if (!path || !*path) return TRUE;
  // Relative unless it starts with a backslash or has a drive colon; path[1] is at worst the
  // terminator since path is not empty.
  return !(path[0] == L'\\' || path[1] == L':');
}

void WINAPI PathRemoveBlanksW(LPWSTR path) {
  if (!path) return;
  wchar_t* start = path;
  while (*start == L' ') ++start;
  size_t n = wcslen(start);
  while (n && start[n - 1] == L' ') --n;
  // Blanks are trimmed in place; wmemmove handles the overlap.
  wmemmove(path, start, n);
  path[n] = 0;
}

BOOL WINAPI PathSearchAndQualifyW(LPCWSTR path, LPWSTR buffer, UINT size) {
  if (!path || !buffer || !size) return FALSE;
  std::wstring result;
  // Only names without separator or colon are searched for; others, and names not found, become
  // full paths.
  bool bare = !wcspbrk(path, L"\\/:");
  if (!bare || !find_on_path(path, nullptr, &result)) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    if (!n || n >= MAX_PATH) return FALSE;
    result.assign(full, n);
  }
  if (result.size() >= size) return FALSE;
  result.copy(buffer, result.size());
  buffer[result.size()] = 0;
  return TRUE;
}

}  // extern "C"
