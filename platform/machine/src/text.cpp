#include "kq/machine/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kq::text {

namespace {

void put_utf16(std::wstring& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 | (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::wstring from_utf8(std::string_view s, bool* valid) {
  std::wstring out;
  out.reserve(s.size());
  bool ok = true;
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    // The length a lead byte announces, and the range its second byte must fall in so
    // that the character is neither overlong, a surrogate nor beyond U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // One U+FFFD stands for the bytes read up to the one that breaks the sequence; that
    // byte goes with them when it is a continuation byte out of the lead's range (as
    // Windows counts), and is read anew otherwise.
    size_t used = 1;
    bool good = len > 0;
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char b = i + k < n ? byte(i + k) : 0;
      if ((b & 0xC0) != 0x80) {
        good = false;
      } else if (k == 1 && (b < lo || b > hi)) {
        good = false;
        used = 2;
      } else {
        cp = (cp << 6) | (b & 0x3F);
        used = k + 1;
      }
    }
    if (!good) {
      ok = false;
      out.push_back(L'\xFFFD');
      i += used;
      continue;
    }
    put_utf16(out, cp);
    i += len;
  }
  if (valid) *valid = ok;
  return out;
}

std::string to_utf8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (is_high(c) && i + 1 < s.size() && is_low(static_cast<uint32_t>(s[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[++i]) - 0xDC00);
    } else if (is_high(c) || is_low(c) || c > 0x10FFFF) {
      c = 0xFFFD;  // a lone surrogate, as Windows writes it
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string to_utf16le(std::wstring_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto put = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t wc : s) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Wide text holds UTF-16 units already; a whole character above U+FFFF (a UTF-32
    // literal of Linux code) still becomes its pair.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      put(0xD800 | (c >> 10));
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c > 0x10FFFF ? 0xFFFD : c);
    }
  }
  return out;
}

std::wstring from_utf16le(const void* bytes, size_t byte_count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t units = byte_count / 2;
  std::wstring out(units, L'\0');
  for (size_t i = 0; i < units; ++i) out[i] = static_cast<wchar_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return out;
}

namespace {
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The dotted and dotless i of Turkish keep their case: Windows's own table maps them
// only in a Turkish locale.
bool turkish_i(wchar_t c) { return c == 0x130 || c == 0x131; }

}  // namespace

wchar_t upper(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  if (turkish_i(c)) return c;
  locale_t l = utf8_locale();
  return l ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

wchar_t lower(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  if (turkish_i(c)) return c;
  locale_t l = utf8_locale();
  return l ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

namespace {

// Maps a text unit by unit, and a surrogate pair as the one character it is.
std::wstring map_case(std::wstring_view s, wint_t (*map)(wint_t, locale_t), wchar_t (*unit)(wchar_t)) {
  std::wstring r(s);
  for (size_t i = 0; i < r.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(r[i]);
    if (is_high(c) && i + 1 < r.size() && is_low(static_cast<uint32_t>(r[i + 1]))) {
      uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(r[i + 1]) - 0xDC00);
      locale_t l = utf8_locale();
      uint32_t m = l ? static_cast<uint32_t>(map(static_cast<wint_t>(cp), l)) : cp;
      if (m >= 0x10000 && m <= 0x10FFFF) {
        r[i] = static_cast<wchar_t>(0xD800 | ((m - 0x10000) >> 10));
        r[i + 1] = static_cast<wchar_t>(0xDC00 | ((m - 0x10000) & 0x3FF));
      }
      ++i;
    } else {
      r[i] = unit(r[i]);
    }
  }
  return r;
}

}  // namespace

std::wstring upper(std::wstring_view s) {
  return map_case(s, towupper_l, [](wchar_t c) { return upper(c); });
}

std::wstring lower(std::wstring_view s) {
  return map_case(s, towlower_l, [](wchar_t c) { return lower(c); });
}

bool iequals(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && upper(a[i]) != upper(b[i])) return false;
  return true;
}

int icompare(std::wstring_view a, std::wstring_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = upper(a[i]), y = upper(b[i]);
    if (x != y) return static_cast<uint32_t>(x) < static_cast<uint32_t>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string upper_utf8(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
  if (ascii) {
    std::string r(s);
    for (auto& c : r)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
  }
  return to_utf8(upper(from_utf8(s)));
}

bool wildcard_match(std::wstring_view p, std::wstring_view s) {
  if (p == L"*" || p == L"*.*") return true;
  size_t pi = 0, si = 0, star = std::wstring_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == L'?' || upper(p[pi]) == upper(s[si]))) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = si;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  // What is left of the pattern may match nothing: stars, and a last dot followed only
  // by stars ("a?c.*" finds "abc", as "*.*" finds names without a dot).
  while (pi < p.size() && (p[pi] == L'*' || (p[pi] == L'.' && p.find_first_not_of(L'*', pi + 1) == p.npos))) ++pi;
  return pi == p.size();
}

}  // namespace kq::text
