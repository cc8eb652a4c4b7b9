/*
 * Implements the Win32 text calls: byte and wide-character conversion, string comparison, case
 * mapping, and length and copy helpers, built on kq::text. Every code-page alias resolves to 1252.
 * After that, only 65001, 1252, 28591 and 20127 are accepted. Single-byte pages convert one byte
 * or unit at a time through single_byte_decode and single_byte_encode, which share the 1252 high
 * table. 65001 goes through text::from_utf8 and text::to_utf8. Comparison builds a sort key with
 * several levels, unless both strings hold only ASCII letters and digits. Errors go to fail
 * together with the value the call returns.
 */
#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using kq::win32::fail;

namespace {

// Wide character for each byte 0x80..0x9F of code page 1252, indexed by byte minus 0x80. Encoding
// searches this table linearly for the reverse mapping, so every entry must be distinct for bytes
// to round-trip.
const wchar_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                               0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                               0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The machine's ANSI and OEM code page is 1252.
UINT resolve(UINT cp) {
  // Any other value passes through unchanged and is later accepted or rejected by known().
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_MACCP: return 1252;
    default: return cp;
  }
}

// Fails only for 20127 with a byte at or above 0x80. For example, in 1252 byte 0x85 yields
// k1252High[5], while byte 0xE9 yields 0xE9 unchanged.
bool single_byte_decode(UINT cp, unsigned char b, wchar_t* out) {
  if (b < 0x80) {
    *out = b;
    return true;
  }
  // 20127 accepts only bytes below 0x80.
  if (cp == 20127) return false;
  if (cp == 1252 && b < 0xA0) {
    *out = k1252High[b - 0x80];
    return true;
  }
  *out = b;  // 1252 above 0x9F and 28591 are Latin-1
  return true;
}

// Inverse of single_byte_decode. For 1252 the table is searched before the Latin-1 range, so a
// character from the table returns to its byte. Any other character below 0xA0 fails. 28591 takes
// every character up to 0xFF.
bool single_byte_encode(UINT cp, wchar_t c, unsigned char* out) {
  if (c < 0x80) {
    *out = static_cast<unsigned char>(c);
    return true;
  }
  if (cp == 20127) return false;
  if (cp == 1252) {
    for (int i = 0; i < 32; ++i)
      if (k1252High[i] == c) {
        *out = static_cast<unsigned char>(0x80 + i);
        return true;
      }
    if (c >= 0xA0 && c <= 0xFF) {
      *out = static_cast<unsigned char>(c);
      return true;
    }
    return false;
  }
  if (c <= 0xFF) {
    *out = static_cast<unsigned char>(c);
    return true;
  }
  return false;
}

// The only code pages either converter handles; any other page fails with ERROR_INVALID_PARAMETER.
bool known(UINT cp) { return cp == 65001 || cp == 1252 || cp == 28591 || cp == 20127; }

// Linguistic order, as Windows's default table sorts the characters the product meets:
// weights compared level by level over the whole text: letters, digits and symbols
// first (symbols before digits before letters, accents and case left aside), then
// accents, then case (lower before upper), then the hyphen and apostrophe, which word
// sort sets aside until everything else is equal. A soft hyphen weighs nothing.
struct SortKey {
  // One weight per character that is not ignored; symbols, controls and ASCII digits go here only
  // when NORM_IGNORESYMBOLS is not set. accent and upper get a push for each push here, so the
  // three stay the same length.
  std::vector<uint32_t> primary;
  std::vector<uint32_t> accent;
  std::vector<uint32_t> upper;
  // Pairs of (position, 1 for apostrophe or 2 for hyphen), filled only in word sort.
  std::vector<uint32_t> special;
};

// Base letters of U+00C0..U+00FF and U+0100..U+017F: '?' a letter of its own, '*' two
// letters (AE, OE, ss).
constexpr char kLatin1Base[] = "aaaaaa*ceeeeiiii?nooooo?ouuuuy?*aaaaaa*ceeeeiiii?nooooo?ouuuuy?y";
constexpr char kLatinABase[] =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii??jjkk?llllllllllnnnnnnn??oooooo**rrrrrrssssssssttttttuuuuuuuuuuuu"
    "wwyyyzzzzzzs";
// ASCII symbols in the order Windows sorts them; the hyphen and apostrophe are special.
constexpr wchar_t kSymbols[] = L" !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>";

// Bands keep the order symbols < digits < letters < other letters. Control characters weigh their
// own code. Listed ASCII symbols weigh 0x100 plus their index. Other symbols weigh 0x200 plus
// their code, at most 0x101FF, still below the digits at 0x10200. Base letters run
// 0x10300..0x10319. Other letters weigh 0x20000 plus their upper-cased code.
enum : uint32_t { kSymbolWeight = 0x100, kOtherSymbolWeight = 0x200, kDigitWeight = 0x10200, kLetterWeight = 0x10300,
                  kOtherLetterWeight = 0x20000 };

// Created on first call and kept for the process. If newlocale fails it returns (locale_t)0, and
// add_key then counts every character as a letter.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Appends the weights of one character. For example, 'É' (0xC9) finds 'e' at kLatin1Base[9], so
// its primary weight equals that of 'e', its accent weight is its lowered code (non-zero, where
// plain 'e' has 0) and its upper flag is 1.
void add_key(SortKey& k, wchar_t c, size_t position, DWORD flags) {
  const bool string_sort = flags & SORT_STRINGSORT;
  const uint32_t is_upper = text::lower(c) != c ? 1 : 0;
  auto letter = [&](char base, uint32_t accent) {
    k.primary.push_back(kLetterWeight + static_cast<uint32_t>(base - 'a'));
    k.accent.push_back(accent);
    k.upper.push_back(is_upper);
  };
  auto symbol = [&](uint32_t weight) {
    if (flags & NORM_IGNORESYMBOLS) return;
    k.primary.push_back(weight);
    k.accent.push_back(0);
    k.upper.push_back(0);
  };
  if (c == 0xAD) return;
  // In word sort these leave no primary weight, so "coop" and "co-op" tie on every level until
  // special. There "coop" has {} and "co-op" has {2, 2}; the empty vector sorts first, so "coop"
  // comes before "co-op".
  if ((c == L'\'' || c == L'-') && !string_sort) {
    k.special.push_back(static_cast<uint32_t>(position));
    k.special.push_back(c == L'\'' ? 1 : 2);
    return;
  }
  // In string sort they become symbols just below the kSymbols band: the apostrophe weighs 0xFE
  // and the hyphen 0xFF.
  if (c == L'\'' || c == L'-') return symbol(kSymbolWeight - (c == L'\'' ? 2 : 1));
  if (c < 0x20) return symbol(c);
  if (c < 0x80) {
    if (c >= L'0' && c <= L'9') return symbol(kDigitWeight + static_cast<uint32_t>(c - L'0'));
    wchar_t l = text::lower(c);
    if (l >= L'a' && l <= L'z') return letter(static_cast<char>(l), 0);
    // ASCII not listed here, and not a digit or letter, falls through to the general path below.
    for (size_t i = 0; kSymbols[i]; ++i)
      if (kSymbols[i] == c) return symbol(kSymbolWeight + static_cast<uint32_t>(i));
  }
  char base = 0;
  if (c >= 0xC0 && c <= 0xFF) base = kLatin1Base[c - 0xC0];
  else if (c >= 0x100 && c <= 0x17F) base = kLatinABase[c - 0x100];
  // A lowered ß gives "ss" and æ gives "ae"; every other entry marked '*' gives "oe". Both letters
  // carry accent 0.
  if (base == '*') {
    const wchar_t l = text::lower(c);
    const char* pair = l == 0xDF ? "ss" : (l == 0xE6 ? "ae" : "oe");
    letter(pair[0], 0);
    letter(pair[1], 0);
    return;
  }
  if (base && base != '?') return letter(base, static_cast<uint32_t>(text::lower(c)));
  locale_t loc = utf8_locale();
  // Surrogate halves count as letters, since iswalpha_l cannot judge half a character.
  const bool alpha = c >= 0xD800 && c <= 0xDFFF ? true : (loc ? iswalpha_l(static_cast<wint_t>(c), loc) != 0 : true);
  if (!alpha) return symbol(kOtherSymbolWeight + static_cast<uint32_t>(c));
  // Keyed by the upper-cased code, so two cases of one letter tie here and differ only at the
  // upper level.
  k.primary.push_back(kOtherLetterWeight + static_cast<uint32_t>(text::upper(c)));
  k.accent.push_back(0);
  k.upper.push_back(is_upper);
}

SortKey sort_key(std::wstring_view s, DWORD flags) {
  SortKey k;
  for (size_t i = 0; i < s.size(); ++i) add_key(k, s[i], i, flags);
  return k;
}

// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN. A negative length means the string is
// NUL-terminated.
int compare(const wchar_t* a, int na, const wchar_t* b, int nb, DWORD flags, bool ordinal) {
  std::wstring_view x(a, na < 0 ? wcslen(a) : size_t(na)), y(b, nb < 0 ? wcslen(b) : size_t(nb));
  const bool ignore_case = flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE);
  int r = 0;
  // Letters and digits of ASCII alone sort as their upper-cased codes do; the common
  // case needs no sort key.
  auto plain = [](std::wstring_view s) {
    for (wchar_t c : s)
      if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'))) return false;
    return true;
  };
  if (ordinal) {
    // Compares code unit by code unit with no linguistic weights; icompare folds case first when
    // asked.
    r = ignore_case ? text::icompare(x, y) : x.compare(y);
  } else if (plain(x) && plain(y)) {
    // For example, "a" against "A": icompare gives 0; then, since case matters, 'a' (0x61) is
    // above 'A' (0x41), so r = -1 and "a" sorts first.
    r = text::icompare(x, y);
    for (size_t i = 0; r == 0 && !ignore_case && i < x.size(); ++i)
      if (x[i] != y[i]) r = x[i] > y[i] ? -1 : 1;  // lower case (the higher code) first
  } else {
    SortKey p = sort_key(x, flags), q = sort_key(y, flags);
    // Each level decides only on a tie at every earlier level. Vectors compare lexicographically,
    // so a key that is a prefix of another sorts first.
    r = p.primary < q.primary ? -1 : p.primary > q.primary ? 1 : 0;
    if (r == 0 && !(flags & NORM_IGNORENONSPACE)) r = p.accent < q.accent ? -1 : p.accent > q.accent ? 1 : 0;
    if (r == 0 && !ignore_case) r = p.upper < q.upper ? -1 : p.upper > q.upper ? 1 : 0;
    if (r == 0) r = p.special < q.special ? -1 : p.special > q.special ? 1 : 0;
  }
  return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

}  // namespace

extern "C" {

// Fixed to 1252 to agree with resolve(), so callers that ask for the page and callers that pass
// CP_ACP see the same table.
UINT WINAPI GetACP(void) { return 1252; }
UINT WINAPI GetOEMCP(void) { return 1252; }

// A cch of 0 asks for the size only. With cb = -1 the terminating NUL is converted and counted, so
// "ab" returns 3.
int WINAPI MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  cp = resolve(cp);
  if (!src || cb == 0 || cch < 0 || (dst && cch && reinterpret_cast<const void*>(src) == dst))
    return fail(ERROR_INVALID_PARAMETER, 0);
  if (!known(cp)) return fail(ERROR_INVALID_PARAMETER, 0);
  // UTF-8 accepts no flag other than MB_ERR_INVALID_CHARS.
  if (cp == 65001 && (flags & ~DWORD(MB_ERR_INVALID_CHARS))) return fail(ERROR_INVALID_FLAGS, 0);
  size_t n = cb < 0 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
  std::wstring out;
  if (cp == 65001) {
    bool valid = true;
    out = text::from_utf8(std::string_view(src, n), &valid);
    if (!valid && (flags & MB_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      wchar_t w;
      if (!single_byte_decode(cp, static_cast<unsigned char>(src[i]), &w)) {
        if (flags & MB_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
        // Without MB_ERR_INVALID_CHARS an unmappable byte becomes U+FFFD, one output unit per
        // input byte.
        w = 0xFFFD;
      }
      out.push_back(w);
    }
  }
  if (cch == 0) return static_cast<int>(out.size());
  // A buffer too small receives nothing: output is built in full before any copy.
  if (static_cast<size_t>(cch) < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
  out.copy(dst, out.size());
  return static_cast<int>(out.size());
}

// Same size-query and buffer rules as MultiByteToWideChar. For UTF-8, a default character or
// used_default pointer is rejected outright.
int WINAPI WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR def_char,
                               LPBOOL used_default) {
  cp = resolve(cp);
  if (!src || cch == 0 || cb < 0) return fail(ERROR_INVALID_PARAMETER, 0);
  if (!known(cp)) return fail(ERROR_INVALID_PARAMETER, 0);
  if (cp == 65001) {
    if (flags & ~DWORD(WC_ERR_INVALID_CHARS)) return fail(ERROR_INVALID_FLAGS, 0);
    if (def_char || used_default) return fail(ERROR_INVALID_PARAMETER, 0);
  }
  size_t n = cch < 0 ? wcslen(src) + 1 : static_cast<size_t>(cch);
  std::string out;
  if (cp == 65001) {
    // A surrogate pair is one character; a lone surrogate is invalid.
    for (size_t i = 0; (flags & WC_ERR_INVALID_CHARS) && i < n; ++i) {
      uint32_t c = static_cast<uint32_t>(src[i]);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) ++i;
      else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    }
    out = text::to_utf8(std::wstring_view(src, n));
  } else {
    bool used = false;
    // Each character the page cannot hold becomes the caller's default byte, or '?' when none is
    // given; used_default reports whether any substitution happened.
    char dflt = def_char ? *def_char : '?';
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      unsigned char b;
      if (!single_byte_encode(cp, src[i], &b)) {
        b = static_cast<unsigned char>(dflt);
        used = true;
      }
      out.push_back(static_cast<char>(b));
    }
    if (used_default) *used_default = used ? TRUE : FALSE;
  }
  if (cb == 0) return static_cast<int>(out.size());
  if (static_cast<size_t>(cb) < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

// The locale is ignored; every locale sorts by the same table.
int WINAPI CompareStringW(LCID, DWORD flags, PCWSTR s1, int c1, PCWSTR s2, int c2) {
  if (!s1 || !s2 || c1 < -1 || c2 < -1) return fail(ERROR_INVALID_PARAMETER, 0);
  return compare(s1, c1, s2, c2, flags, false);
}

int WINAPI CompareStringEx(LPCWSTR, DWORD flags, LPCWSTR s1, int c1, LPCWSTR s2, int c2, void*, LPVOID, LPARAM) {
  return CompareStringW(0, flags, s1, c1, s2, c2);
}

int WINAPI CompareStringOrdinal(LPCWSTR s1, int c1, LPCWSTR s2, int c2, BOOL ignore_case) {
  if (!s1 || !s2) return fail(ERROR_INVALID_PARAMETER, 0);
  return compare(s1, c1, s2, c2, ignore_case ? NORM_IGNORECASE : 0, true);
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
// Subtracting 2 maps CSTR_LESS_THAN (1), CSTR_EQUAL (2) and CSTR_GREATER_THAN (3) to -1, 0 and 1.
// A null string compares as empty.
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return compare(a ? a : L"", -1, b ? b : L"", -1, 0, false) - 2; }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return compare(a ? a : L"", -1, b ? b : L"", -1, NORM_IGNORECASE, false) - 2; }
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  // The narrow strings are read as UTF-8, not as the 1252 that GetACP reports.
  std::wstring x = text::from_utf8(a ? a : ""), y = text::from_utf8(b ? b : "");
  return compare(x.c_str(), -1, y.c_str(), -1, NORM_IGNORECASE, false) - 2;
}

// Copies at most max-1 units and always terminates. With max 5 and src "abcdef", dst becomes
// "abcd". A null src gives an empty string.
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (!dst || max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR WINAPI CharUpperW(LPWSTR s) {
  // A value below 0x10000 is a single character passed by value.
  if (reinterpret_cast<uintptr_t>(s) < 0x10000)
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(text::upper(static_cast<wchar_t>(reinterpret_cast<uintptr_t>(s)))));
  size_t n = wcslen(s);
  text::upper(std::wstring_view(s, n)).copy(s, n);
  return s;
}

LPWSTR WINAPI CharLowerW(LPWSTR s) {
  if (reinterpret_cast<uintptr_t>(s) < 0x10000)
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(text::lower(static_cast<wchar_t>(reinterpret_cast<uintptr_t>(s)))));
  size_t n = wcslen(s);
  text::lower(std::wstring_view(s, n)).copy(s, n);
  return s;
}

// Only plain upper- or lower-casing is supported; LCMAP_LINGUISTIC_CASING is accepted and ignored.
// With cch_src = -1 the terminator is mapped and counted.
int WINAPI LCMapStringW(LCID, DWORD flags, LPCWSTR src, int cch_src, LPWSTR dst, int cch_dst) {
  if (!src || cch_src == 0 || cch_src < -1 || cch_dst < 0 || (cch_dst && !dst)) return fail(ERROR_INVALID_PARAMETER, 0);
  DWORD map = flags & ~DWORD(LCMAP_LINGUISTIC_CASING);
  if (map != LCMAP_UPPERCASE && map != LCMAP_LOWERCASE) return fail(ERROR_INVALID_FLAGS, 0);
  size_t n = cch_src < 0 ? wcslen(src) + 1 : static_cast<size_t>(cch_src);
  if (cch_dst == 0) return static_cast<int>(n);
  if (static_cast<size_t>(cch_dst) < n) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::wstring_view in(src, n);
  (map == LCMAP_UPPERCASE ? text::upper(in) : text::lower(in)).copy(dst, n);
  return static_cast<int>(n);
}

// Converts exactly n units in place, without looking for a terminator; the return value is always
// n.
DWORD WINAPI CharUpperBuffW(LPWSTR s, DWORD n) {
  text::upper(std::wstring_view(s, n)).copy(s, n);
  return n;
}

DWORD WINAPI CharLowerBuffW(LPWSTR s, DWORD n) {
  text::lower(std::wstring_view(s, n)).copy(s, n);
  return n;
}

}  // extern "C"
