// Private profile (ini) files: GetPrivateProfileStringW and WritePrivateProfileStringW
// over the machine's files, as Windows reads and rewrites them.
#include <windows.h>

#include <string>
#include <vector>

#include "kq/machine/text.h"

namespace {

enum class encoding { ansi, utf8, utf16le, utf16be };

struct profile_file {
  bool exists = false;
  encoding kind = encoding::ansi;
  std::vector<std::wstring> lines;
};

std::wstring full_name(LPCWSTR file) {
  std::wstring name(file);
  if (name.find_first_of(L"\\/") != std::wstring::npos) return name;
  wchar_t folder[MAX_PATH];
  UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, n) + L"\\" + name;
}

std::wstring trimmed(const std::wstring& text) {
  size_t begin = text.find_first_not_of(L" \t");
  if (begin == std::wstring::npos) return {};
  return text.substr(begin, text.find_last_not_of(L" \t") - begin + 1);
}

std::wstring decode(const std::string& bytes, encoding& kind) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    kind = encoding::utf16le;
    return kq::text::from_utf16le(bytes.data() + 2, bytes.size() - 2);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
    kind = encoding::utf16be;
    std::string swapped = bytes.substr(2);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return kq::text::from_utf16le(swapped.data(), swapped.size());
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    kind = encoding::utf8;
    return kq::text::from_utf8(bytes.substr(3));
  }
  kind = encoding::ansi;
  if (bytes.empty()) return {};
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
  std::wstring text = decode(bytes, out.kind);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    out.lines.push_back(line);
    start = end + 1;
  }
  return true;
}

// The section name of a header line ("[name]"); false for another line.
bool section_of(const std::wstring& line, std::wstring& name) {
  std::wstring text = trimmed(line);
  if (text.empty() || text.front() != L'[') return false;
  size_t close = text.find(L']');
  name = trimmed(text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

// Key and value of a "key=value" line; false for another line.
bool entry_of(const std::wstring& line, std::wstring& key, std::wstring& value) {
  size_t equals = line.find(L'=');
  if (equals == std::wstring::npos) return false;
  key = trimmed(line.substr(0, equals));
  value = trimmed(line.substr(equals + 1));
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

// Lines [first, end) of the first section of that name (first is the header); false when
// there is none.
bool find_section(const profile_file& file, const std::wstring& section, size_t& first, size_t& end) {
  std::wstring name;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    if (!section_of(file.lines[i], name) || !kq::text::iequals(name, section)) continue;
    first = i;
    for (end = i + 1; end < file.lines.size() && !section_of(file.lines[end], name);) ++end;
    return true;
  }
  return false;
}

// A list of zero-terminated names in the buffer, ended by another zero.
DWORD copy_list(const std::vector<std::wstring>& names, LPWSTR out, DWORD size) {
  if (size < 2) {
    if (size) out[0] = 0;
    return 0;
  }
  DWORD used = 0;
  for (const auto& name : names) {
    for (wchar_t c : name) {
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
  out[used] = 0;
  return used;
}

DWORD copy_text(const std::wstring& text, LPWSTR out, DWORD size) {
  if (!size) return 0;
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
  fallback.erase(fallback.find_last_not_of(L" \t") + 1);
  profile_file file;
  if (!read_profile(full_name(lpFileName), file)) return copy_text(fallback, lpReturnedString, nSize);
  std::wstring name, key, value;
  if (!lpAppName) {
    std::vector<std::wstring> sections;
    for (const auto& line : file.lines)
      if (section_of(line, name)) sections.push_back(name);
    return copy_list(sections, lpReturnedString, nSize);
  }
  size_t first = 0, end = 0;
  if (!find_section(file, lpAppName, first, end)) {
    DWORD n = lpKeyName ? copy_text(fallback, lpReturnedString, nSize) : copy_list({}, lpReturnedString, nSize);
    SetLastError(file.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return n;
  }
  std::vector<std::wstring> keys;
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
  if (!read_profile(name, file)) return FALSE;
  size_t first = 0, end = 0;
  bool found = find_section(file, lpAppName, first, end);
  if (!lpKeyName) {
    if (!found) return TRUE;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(first), file.lines.begin() + static_cast<ptrdiff_t>(end));
  } else if (!found) {
    if (!lpString) return TRUE;
    if (!file.lines.empty() && !trimmed(file.lines.back()).empty()) file.lines.emplace_back();
    file.lines.push_back(L"[" + std::wstring(lpAppName) + L"]");
    file.lines.push_back(std::wstring(lpKeyName) + L"=" + lpString);
  } else {
    std::wstring key, value;
    size_t at = end, last_entry = first;
    for (size_t i = first + 1; i < end; ++i) {
      if (!trimmed(file.lines[i]).empty()) last_entry = i;
      if (at == end && entry_of(file.lines[i], key, value) && kq::text::iequals(key, lpKeyName)) at = i;
    }
    if (at != end) {
      if (lpString) file.lines[at] = std::wstring(lpKeyName) + L"=" + lpString;
      else file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(at));
    } else if (lpString) {
      file.lines.insert(file.lines.begin() + static_cast<ptrdiff_t>(last_entry + 1),
                        std::wstring(lpKeyName) + L"=" + lpString);
    } else {
      return TRUE;
    }
  }
  std::wstring text;
  for (const auto& line : file.lines) text += line + L"\r\n";
  std::string bytes = encode(text, file.kind);
  HANDLE out = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE) return FALSE;
  DWORD written = 0;
  BOOL ok = bytes.empty() || WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ok = ok && SetEndOfFile(out);
  DWORD error = GetLastError();
  CloseHandle(out);
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
