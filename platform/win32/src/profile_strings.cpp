// Private profile (ini) files: GetPrivateProfileStringW and WritePrivateProfileStringW
// over the machine's files, as Windows reads and rewrites them.
#include <windows.h>

#include <string>
#include <vector>

#include "kq/machine/profile_text.h"
#include "kq/machine/text.h"

namespace {

using kq::profile::entry_of;
using kq::profile::find_section;
using kq::profile::section_of;

// Reads and rewrites ini-style files for GetPrivateProfileStringW and WritePrivateProfileStringW.
// read_profile loads the whole file, decode picks its encoding from a leading byte-order mark
// (otherwise the ANSI code page), and the text is split into the lines of a profile_file, which
// also remembers that encoding. Section and entry parsing comes from kq::profile. The getter
// answers one value, a key list or a section list through copy_text and copy_list. The setter
// edits the lines and writes them back through encode in the encoding they were read in, so a file
// keeps its mark.
enum class encoding { ansi, utf8, utf16le, utf16be };

struct profile_file {
  // Stays false for a missing file; the getter turns that into ERROR_FILE_NOT_FOUND when the
  // section is absent.
  bool exists = false;
  encoding kind = encoding::ansi;
  std::vector<std::wstring> lines;
};

// A name with no slash or backslash is taken from the Windows directory, so "win.ini" becomes
// "<windows dir>\win.ini"; a name with any separator is used as given.
std::wstring full_name(LPCWSTR file) {
  std::wstring name(file);
  if (name.find_first_of(L"\\/") != std::wstring::npos) return name;
  wchar_t folder[MAX_PATH];
  UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, n) + L"\\" + name;
}

// Sets kind as well, so that the writer can re-encode in the same form.
std::wstring decode(const std::string& bytes, encoding& kind) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    kind = encoding::utf16le;
    return kq::text::from_utf16le(bytes.data() + 2, bytes.size() - 2);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
    kind = encoding::utf16be;
    std::string swapped = bytes.substr(2);
    // Swaps each byte pair into little-endian order for the shared decoder; an odd trailing byte
    // is left unswapped.
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return kq::text::from_utf16le(swapped.data(), swapped.size());
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    kind = encoding::utf8;
    return kq::text::from_utf8(bytes.substr(3));
  }
  kind = encoding::ansi;
  if (bytes.empty()) return {};
  // The first call measures and the second converts into a buffer of exactly that size.
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return text;
}

std::string encode(const std::wstring& text, encoding kind) {
  switch (kind) {
    case encoding::utf16le:
      return "\xFF\xFE" + kq::text::to_utf16le(text);
    case encoding::utf16be: {
      std::string bytes = kq::text::to_utf16le(text);
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
      return "\xFE\xFF" + bytes;
    }
    case encoding::utf8:
      return "\xEF\xBB\xBF" + kq::text::to_utf8(text);
    default: {
      // Only the ANSI form can yield an empty file; the other forms always write their mark, even
      // for empty text.
      if (text.empty()) return {};
      int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
      std::string bytes(static_cast<size_t>(n), '\0');
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
      return bytes;
    }
  }
}

// False with the last error when the file exists but cannot be read.
bool read_profile(const std::wstring& name, profile_file& out) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing file or folder is not an error: the result is true with exists false and no lines,
  // so the getter falls back to its default and the writer creates the file.
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  std::string bytes;
  char buffer[8192];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) bytes.append(buffer, read);
  CloseHandle(file);
  out.exists = true;
  out.lines = kq::profile::split_lines(decode(bytes, out.kind));
  return true;
}

// A list of zero-terminated names in the buffer, ended by another zero.
DWORD copy_list(const std::vector<std::wstring>& names, LPWSTR out, DWORD size) {
  // A buffer of fewer than two characters cannot hold a name and the closing double zero, so the
  // result is 0.
  if (size < 2) {
    if (size) out[0] = 0;
    return 0;
  }
  DWORD used = 0;
  for (const auto& name : names) {
    for (wchar_t c : name) {
      // Room is always kept for two zeros. For example, with size 6 and names "ab" and "cd", it
      // writes a, b, 0 and c; at d, used+2 reaches 6, so it ends "ab\0c\0\0" and returns 4.
      if (used + 2 >= size) {
        out[used] = 0;
        out[used + 1] = 0;
        return size - 2;
      }
      out[used++] = c;
    }
    if (used + 2 >= size) {
      out[used] = 0;
      out[used + 1] = 0;
      return size - 2;
    }
    out[used++] = 0;
  }
  // A complete list returns a count that includes each name's zero but not the final one.
  out[used] = 0;
  return used;
}

DWORD copy_text(const std::wstring& text, LPWSTR out, DWORD size) {
  if (!size) return 0;
  // Text longer than size-1 is cut to size-1 characters, and the result counts only the copied
  // characters.
  DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  std::copy(text.begin(), text.begin() + n, out);
  out[n] = 0;
  return n;
}

}  // namespace

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpReturnedString || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring fallback = lpDefault ? lpDefault : L"";
  // Trailing spaces and tabs of the default are dropped. An all-blank default becomes empty,
  // because npos+1 wraps to 0.
  fallback.erase(fallback.find_last_not_of(L" \t") + 1);
  profile_file file;
  // An unreadable file answers the default, with the last error left by read_profile.
  if (!read_profile(full_name(lpFileName), file)) return copy_text(fallback, lpReturnedString, nSize);
  std::wstring name, key, value;
  // A null section name lists every section header in file order.
  if (!lpAppName) {
    std::vector<std::wstring> sections;
    for (const auto& line : file.lines)
      if (section_of(line, name)) sections.push_back(name);
    return copy_list(sections, lpReturnedString, nSize);
  }
  size_t first = 0, end = 0;
  if (!find_section(file.lines, lpAppName, first, end)) {
    // A missing section gives the default for a key lookup, or an empty list when keys were asked
    // for.
    DWORD n = lpKeyName ? copy_text(fallback, lpReturnedString, nSize) : copy_list({}, lpReturnedString, nSize);
    SetLastError(file.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return n;
  }
  std::vector<std::wstring> keys;
  // Scans the lines after the section header up to end; keys compare without case, and the first
  // match wins.
  for (size_t i = first + 1; i < end; ++i) {
    if (!entry_of(file.lines[i], key, value)) continue;
    if (!lpKeyName) {
      keys.push_back(key);
    } else if (kq::text::iequals(key, lpKeyName)) {
      SetLastError(ERROR_SUCCESS);
      return copy_text(value, lpReturnedString, nSize);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return lpKeyName ? copy_text(fallback, lpReturnedString, nSize) : copy_list(keys, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (!lpAppName && !lpKeyName && !lpString) return TRUE;  // flushing: nothing is cached
  if (!lpAppName || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring name = full_name(lpFileName);
  profile_file file;
  // Any read failure other than a missing file returns FALSE with read_profile's last error.
  if (!read_profile(name, file)) return FALSE;
  size_t first = 0, end = 0;
  // A null key deletes the section's lines from first up to end; an absent section writes nothing.
  if (!lpKeyName) {
    if (!find_section(file.lines, lpAppName, first, end)) return TRUE;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(first), file.lines.begin() + static_cast<ptrdiff_t>(end));
  } else if (!kq::profile::set_value(file.lines, lpAppName, lpKeyName, lpString)) {
    return TRUE;
  }
  std::string bytes = encode(kq::profile::join_lines(file.lines), file.kind);
  // OPEN_ALWAYS creates a missing file; SetEndOfFile below cuts off old bytes beyond the new,
  // shorter text.
  HANDLE out = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE) return FALSE;
  DWORD written = 0;
  BOOL ok = bytes.empty() || WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ok = ok && SetEndOfFile(out);
  // Taken before CloseHandle, which could overwrite the last error.
  DWORD error = GetLastError();
  CloseHandle(out);
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
