// The ini document and its text format.
#include "utils/ini_file.h"

#include <new>
#include <string_view>

#include "utils/string_conv.h"

namespace tyk::ini {

namespace {

// Read-only stand-in for a missing section; built before the program's entry runs.
const ini_section g_empty_section;

// The same three bytes are skipped when reading UTF-8 and written at the start of every UTF-8
// save.
constexpr BYTE kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

// The text between dots, one piece at a time (empty pieces included).
template <class F>
void for_each_piece(std::wstring_view path, F f) {
  // "a.b" yields "a" then "b", "a." yields "a" then "", and an empty path yields one empty piece.
  for (;;) {
    size_t dot = path.find(L'.');
    f(path.substr(0, dot));
    if (dot == std::wstring_view::npos) return;
    path.remove_prefix(dot + 1);
  }
}

// Inserts or replaces a key, keeping the spelling of an existing one.
void set_key(ini_section& section, std::wstring_view key, std::wstring_view value) {
  auto it = section.keys.lower_bound(key);
  // After lower_bound, a key that is not less than the found one compares equal ignoring case, so
  // setting "Foo" on an existing "foo" changes the value and keeps "foo".
  if (it != section.keys.end() && !section.keys.key_comp()(key, it->first)) it->second.assign(value);
  else section.keys.emplace_hint(it, key, value);
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

// Decimal text as the C runtime's string-to-integer conversions read it: blanks, a sign,
// then digits up to the first other character. False without digits or out of range.
bool parse_decimal(const std::wstring& text, int64_t min, int64_t max, int64_t* out) {
  size_t i = 0, n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Magnitude allowed for the sign, computed without overflowing: for INT32_MIN, -(min+1) is
  // 2147483647 and adding 1 gives 2147483648.
  uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  size_t first = i;
  bool overflow = false;
  // Only ASCII digits count, and digits are still consumed after an overflow so the loop reaches
  // the end of the number.
  for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
    // Tests magnitude*10+digit > limit without overflowing: with limit 2147483647 and magnitude
    // 214748364, digit 7 passes ((2147483640)/10 = 214748364) and digit 8 fails ((2147483639)/10 =
    // 214748363).
    if (magnitude > (limit - digit) / 10) overflow = true;
    else magnitude = magnitude * 10 + digit;
  }
  // "abc" or a lone "-" has no digits and fails, while "12abc" gives 12.
  if (i == first || overflow) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int64_t get_number(const ini_section& section, const std::wstring& key, int64_t min, int64_t max,
                   int64_t default_value) {
  auto it = section.keys.find(key);
  if (it == section.keys.end()) {
    // The last error tells the two fallbacks apart: a missing key here, and an unreadable number
    // just below.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return default_value;
  }
  int64_t value = 0;
  if (!parse_decimal(it->second, min, max, &value)) {
    SetLastError(ERROR_INVALID_DATATYPE);
    return default_value;
  }
  SetLastError(ERROR_SUCCESS);
  return value;
}

void render_section(const ini_section& section, const std::wstring& path, std::wstring& out) {
  // Each section, including the first, is preceded by an empty line, so the output starts with
  // CRLF.
  out += L"\r\n[";
  out += path;
  out += L"]\r\n";
  for (const auto& [key, value] : section.keys) {
    out += key;
    out += L'=';
    out += value;
    out += L"\r\n";
  }
  // Children follow the parent's keys under the joined path, so child b of a is headed "[a.b]",
  // which parse_lines turns back into the same nesting.
  for (const auto& [name, child] : section.sections) render_section(child, path + L'.' + name, out);
}

// A surrogate pair is one character; a lone surrogate cannot be UTF-8: it becomes U+FFFD.
void append_utf8(std::vector<BYTE>& out, const std::wstring& text) {
  out.reserve(out.size() + text.size() + text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint32_t>(text[i]);
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives 0x10000
    // + 0xF400 + 0x200 = 0x1F600; a lone surrogate becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
    else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      c = 0xFFFD;
    // One to four bytes by range; U+00E9, for example, becomes C3 A9.
    if (c < 0x80) {
      out.push_back(static_cast<BYTE>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<BYTE>(0xC0 | c >> 6));
      out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<BYTE>(0xE0 | c >> 12));
      out.push_back(static_cast<BYTE>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<BYTE>(0xF0 | c >> 18));
      out.push_back(static_cast<BYTE>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<BYTE>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
    }
  }
}

// Characters above U+FFFF become surrogate pairs; a lone surrogate read from a file is
// written back as it was.
void append_utf16(std::vector<BYTE>& out, const std::wstring& text, bool big_endian) {
  out.reserve(out.size() + text.size() * 2);
  auto unit = [&](uint32_t u) {
    // The order of the two bytes of each unit follows the mark written in front.
    BYTE hi = static_cast<BYTE>(u >> 8), lo = static_cast<BYTE>(u);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  };
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 | c >> 10);
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
}

std::wstring decode_utf16(const BYTE* data, size_t size, bool big_endian) {
  std::wstring text;
  text.reserve(size / 2);
  // Stops at the last whole pair, so a trailing odd byte is dropped (5 bytes give 2 units).
  for (size_t i = 0; i + 1 < size; i += 2) {
    // Wide text holds the UTF-16 units as they are.
    text.push_back(static_cast<wchar_t>(big_endian ? (data[i] << 8 | data[i + 1]) : (data[i + 1] << 8 | data[i])));
  }
  return text;
}

}  // namespace

bool nocase_less::operator()(std::wstring_view left, std::wstring_view right) const {
  // A view of nothing may have no storage; the compare wants a text.
  return nocase::compare(left.data() ? left.data() : L"", right.data() ? right.data() : L"", left.size(),
                         right.size()) < 0;
}

bool IniFile::parse_bytes(const std::vector<BYTE>& bytes) {
  try {
    const BYTE* data = bytes.data();
    size_t size = bytes.size();
    int encoding;
    std::wstring text;
    // The marks are tested in this order; data with no UTF-16 mark is read as UTF-8, whether or
    // not it has that mark.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
      encoding = encoding_utf16le;
      text = decode_utf16(data + 2, size - 2, false);
    } else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
      encoding = encoding_utf16be;
      text = decode_utf16(data + 2, size - 2, true);
    } else {
      encoding = encoding_utf8;
      if (size >= 3 && std::equal(kUtf8Mark, kUtf8Mark + 3, data)) {
        data += 3;
        size -= 3;
      }
      text = to_wide<char>(reinterpret_cast<const char*>(data), static_cast<int>(size), CP_UTF8);
    }
    // Parsing goes into a separate document and is swapped in only on success, so a failure leaves
    // this document's content and encoding unchanged.
    IniFile parsed;
    parsed.parse_lines(text);
    root_.sections.swap(parsed.root_.sections);
    // parse_lines never puts keys into the root, so after the swap the root holds no keys at all.
    root_.keys.clear();
    encoding_ = encoding;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  } catch (const std::exception&) {
    // Any other std::exception thrown while decoding or parsing is reported as a translation
    // failure.
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

void IniFile::parse_lines(const std::wstring& text) {
  ini_section* current = nullptr;  // keys before the first header belong nowhere
  std::wstring_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find(L'\n');
    std::wstring_view line = rest.substr(0, end);
    // A final line without a newline is still processed, after which rest becomes empty.
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    // Comments are recognised only in the first column, and blanks are never trimmed, so " ;x=1"
    // is a key named " ;x".
    if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
    if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
      // "[a.b]" selects the nested section, created if missing, while "[]" selects a child with an
      // empty name.
      current = &section_at(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find(L'=');
    if (eq == std::wstring_view::npos || !current) continue;
    // The key is everything before the first '=', so "a=b=c" sets a to "b=c"; a repeated key later
    // in the text overwrites the earlier value.
    set_key(*current, line.substr(0, eq), line.substr(eq + 1));
  }
}

bool IniFile::write_stream(std::vector<BYTE>& out, int encoding) const {
  out.clear();
  if (encoding == 0) encoding = encoding_;
  // Only 1 to 3 are accepted once 0 has been replaced by the document's own encoding.
  if (encoding < encoding_utf8 || encoding > encoding_utf16le) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    std::wstring text;
    // Only sections are rendered, which means keys placed directly in the root are not written.
    for (const auto& [name, section] : root_.sections) render_section(section, name, text);
    if (encoding == encoding_utf8) {
      out.assign(kUtf8Mark, kUtf8Mark + 3);
      append_utf8(out, text);
    } else {
      bool big_endian = encoding == encoding_utf16be;
      // The mark's byte order matches the one append_utf16 uses.
      out = big_endian ? std::vector<BYTE>{0xFE, 0xFF} : std::vector<BYTE>{0xFF, 0xFE};
      append_utf16(out, text, big_endian);
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

ini_section& IniFile::section_at(std::wstring_view path) {
  ini_section* section = &root_;
  for_each_piece(path, [&](std::wstring_view piece) {
    auto it = section->sections.lower_bound(piece);
    // Missing levels are created in turn, so "a..b" builds a, a child named "" and then b.
    if (it == section->sections.end() || section->sections.key_comp()(piece, it->first))
      it = section->sections.emplace_hint(it, piece, ini_section{});
    section = &it->second;
  });
  return *section;
}

ini_section& IniFile::get_section(const std::wstring& path) { return section_at(path); }

const ini_section& IniFile::find_section(const std::wstring& path) const {
  const ini_section* section = &root_;
  for_each_piece(path, [&](std::wstring_view piece) {
    // Once a level is missing, the remaining pieces are ignored.
    if (!section) return;
    auto it = section->sections.find(piece);
    section = it == section->sections.end() ? nullptr : &it->second;
  });
  return section ? *section : g_empty_section;
}

std::wstring IniFile::get_string(const ini_section& section, const std::wstring& key,
                                 const std::wstring& default_value) {
  auto it = section.keys.find(key);
  SetLastError(it == section.keys.end() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS);
  return it == section.keys.end() ? default_value : it->second;
}

int IniFile::get_int(const ini_section& section, const std::wstring& key, int default_value) {
  // The int range guarantees the cast is exact: "3000000000" gives the default together with
  // ERROR_INVALID_DATATYPE.
  return static_cast<int>(get_number(section, key, INT32_MIN, INT32_MAX, default_value));
}

int64_t IniFile::get_int64(const ini_section& section, const std::wstring& key, int64_t default_value) {
  return get_number(section, key, INT64_MIN, INT64_MAX, default_value);
}

std::vector<std::wstring> IniFile::get_section_names(const ini_section& section) {
  std::vector<std::wstring> names;
  names.reserve(section.sections.size());
  // The names come out in the map's case-insensitive order.
  for (const auto& entry : section.sections) names.push_back(entry.first);
  return names;
}

std::vector<std::wstring> IniFile::get_key_names(const ini_section& section) {
  std::vector<std::wstring> names;
  names.reserve(section.keys.size());
  for (const auto& entry : section.keys) names.push_back(entry.first);
  return names;
}

void IniFile::set_string(ini_section& section, const std::wstring& key, const std::wstring& value) {
  set_key(section, key, value);
}

void IniFile::set_int64(ini_section& section, const std::wstring& key, int64_t value) {
  // Stored as plain decimal text, such as "-5", which get_int64 reads back unchanged.
  set_key(section, key, std::to_wstring(value));
}

}  // namespace tyk::ini
