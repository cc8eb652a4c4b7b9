#include "ini_file.h"

#include <windows.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include "file_store.h"
#include "kq/machine/text.h"

namespace tyk::confstore::ini {

namespace {

enum class encoding { utf8, utf8_bom, utf16le };

struct lines_of_file {
  encoding kind = encoding::utf8;
  std::vector<std::wstring> lines;
};

std::mutex& writers() {
  static std::mutex* lock = new std::mutex;  // lives to the process's end
  return *lock;
}

std::wstring trimmed(const std::wstring& text) {
  size_t begin = text.find_first_not_of(L" \t");
  if (begin == std::wstring::npos) return {};
  return text.substr(begin, text.find_last_not_of(L" \t") - begin + 1);
}

int32_t load(const std::string& host_path, lines_of_file& out) {
  std::string bytes;
  if (int32_t status = read_file(host_path, bytes)) return status;
  std::wstring text;
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    out.kind = encoding::utf16le;
    text = kq::text::from_utf16le(bytes.data() + 2, bytes.size() - 2);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out.kind = encoding::utf8_bom;
    text = kq::text::from_utf8(std::string_view(bytes).substr(3));
  } else {
    text = kq::text::from_utf8(bytes);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    out.lines.push_back(std::move(line));
    start = end + 1;
  }
  return 0;
}

bool section_of(const std::wstring& line, std::wstring& name) {
  std::wstring text = trimmed(line);
  if (text.empty() || text.front() != L'[') return false;
  size_t close = text.find(L']');
  name = trimmed(text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

bool entry_of(const std::wstring& line, std::wstring& key, std::wstring& value) {
  size_t equals = line.find(L'=');
  if (equals == std::wstring::npos) return false;
  key = trimmed(line.substr(0, equals));
  value = trimmed(line.substr(equals + 1));
  return true;
}

// Lines [first, end) of the first section of that name, first being its header.
bool find_section(const lines_of_file& file, const std::wstring& section, size_t& first, size_t& end) {
  std::wstring name;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    if (!section_of(file.lines[i], name) || !kq::text::iequals(name, section)) continue;
    first = i;
    for (end = i + 1; end < file.lines.size() && !section_of(file.lines[end], name);) ++end;
    return true;
  }
  return false;
}

std::string render(const lines_of_file& file) {
  std::wstring text;
  for (const auto& line : file.lines) text += line + L"\r\n";
  switch (file.kind) {
    case encoding::utf16le:
      return "\xFF\xFE" + kq::text::to_utf16le(text);
    case encoding::utf8_bom:
      return "\xEF\xBB\xBF" + kq::text::to_utf8(text);
    default:
      return kq::text::to_utf8(text);
  }
}

}  // namespace

int32_t get(const std::string& host_path, const std::wstring& section, const std::wstring& key, std::wstring& out) {
  if (host_path.empty()) return ERROR_PATH_NOT_FOUND;
  lines_of_file file;
  if (int32_t status = load(host_path, file)) return status;
  size_t first = 0, end = 0;
  if (!find_section(file, section, first, end)) return ERROR_FILE_NOT_FOUND;
  std::wstring name, value;
  for (size_t i = first + 1; i < end; ++i)
    if (entry_of(file.lines[i], name, value) && kq::text::iequals(name, key)) {
      out = value;
      return 0;
    }
  return ERROR_FILE_NOT_FOUND;
}

int32_t set(const std::string& host_path, const std::wstring& section, const std::wstring& key,
            const std::wstring& value) {
  if (host_path.empty()) return ERROR_PATH_NOT_FOUND;
  if (section.empty() || key.empty() || key.find_first_of(L"=[\r\n") != std::wstring::npos ||
      section.find_first_of(L"]\r\n") != std::wstring::npos || value.find_first_of(L"\r\n") != std::wstring::npos)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard hold(writers());
  lines_of_file file;
  int32_t status = load(host_path, file);
  if (status == ERROR_FILE_NOT_FOUND) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path(), ignored);
  } else if (status) {
    return status;
  }
  const std::wstring line = key + L"=" + value;
  size_t first = 0, end = 0;
  if (!find_section(file, section, first, end)) {
    if (!file.lines.empty() && !trimmed(file.lines.back()).empty()) file.lines.emplace_back();
    file.lines.push_back(L"[" + section + L"]");
    file.lines.push_back(line);
  } else {
    std::wstring name, old;
    size_t at = end, last_entry = first;
    for (size_t i = first + 1; i < end; ++i) {
      if (!trimmed(file.lines[i]).empty()) last_entry = i;
      if (at == end && entry_of(file.lines[i], name, old) && kq::text::iequals(name, key)) at = i;
    }
    if (at != end) file.lines[at] = line;
    else file.lines.insert(file.lines.begin() + static_cast<ptrdiff_t>(last_entry + 1), line);
  }
  return replace_file(host_path, render(file));
}

int64_t leading_number(const std::wstring& text) {
  size_t i = text.find_first_not_of(L" \t");
  if (i == std::wstring::npos) return 0;
  bool negative = false;
  if (text[i] == L'+' || text[i] == L'-') negative = text[i++] == L'-';
  // Accumulated as a negative number, whose range reaches the lowest limit.
  int64_t value = 0;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    int digit = text[i] - L'0';
    if (value < (lowest + digit) / 10) return negative ? lowest : std::numeric_limits<int64_t>::max();
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace tyk::confstore::ini
