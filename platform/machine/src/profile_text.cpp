#include "kq/machine/profile_text.h"

#include <cstddef>

#include "kq/machine/text.h"

namespace kq::profile {

std::vector<std::wstring> split_lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::wstring join_lines(const std::vector<std::wstring>& lines) {
  std::wstring text;
  for (const auto& line : lines) text += line + L"\r\n";
  return text;
}

std::wstring trimmed(const std::wstring& text) {
  size_t begin = text.find_first_not_of(L" \t");
  if (begin == std::wstring::npos) return {};
  return text.substr(begin, text.find_last_not_of(L" \t") - begin + 1);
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
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

bool find_section(const std::vector<std::wstring>& lines, const std::wstring& section, size_t& first, size_t& end) {
  std::wstring name;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!section_of(lines[i], name) || !kq::text::iequals(name, section)) continue;
    first = i;
    for (end = i + 1; end < lines.size() && !section_of(lines[end], name);) ++end;
    return true;
  }
  return false;
}

bool find_value(const std::vector<std::wstring>& lines, const std::wstring& section, const std::wstring& key,
                std::wstring& value) {
  size_t first = 0, end = 0;
  if (!find_section(lines, section, first, end)) return false;
  std::wstring name, found;
  for (size_t i = first + 1; i < end; ++i)
    if (entry_of(lines[i], name, found) && kq::text::iequals(name, key)) {
      value = found;
      return true;
    }
  return false;
}

bool set_value(std::vector<std::wstring>& lines, const std::wstring& section, const std::wstring& key,
               const wchar_t* value) {
  size_t first = 0, end = 0;
  if (!find_section(lines, section, first, end)) {
    if (!value) return false;
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.push_back(L"[" + section + L"]");
    lines.push_back(key + L"=" + value);
    return true;
  }
  std::wstring name, old;
  size_t at = end, last_entry = first;
  for (size_t i = first + 1; i < end; ++i) {
    if (!trimmed(lines[i]).empty()) last_entry = i;
    if (at == end && entry_of(lines[i], name, old) && kq::text::iequals(name, key)) at = i;
  }
  if (at != end) {
    if (value) lines[at] = key + L"=" + value;
    else lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  if (!value) return false;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_entry + 1), key + L"=" + value);
  return true;
}

}  // namespace kq::profile
