#include <cstring>
#include <string>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using kq::win32::fail;

namespace {

const wchar_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                               0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                               0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The machine's ANSI and OEM code page is 1252.
UINT resolve(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_MACCP: return 1252;
    default: return cp;
  }
}

bool single_byte_decode(UINT cp, unsigned char b, wchar_t* out) {
  if (b < 0x80) {
    *out = b;
    return true;
  }
  if (cp == 20127) return false;
  if (cp == 1252 && b < 0xA0) {
    *out = k1252High[b - 0x80];
    return true;
  }
  *out = b;  // 1252 above 0x9F and 28591 are Latin-1
  return true;
}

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

bool known(UINT cp) { return cp == 65001 || cp == 1252 || cp == 28591 || cp == 20127; }

int compare(const wchar_t* a, int na, const wchar_t* b, int nb, bool ignore_case, bool ordinal) {
  std::wstring_view x(a, na < 0 ? wcslen(a) : size_t(na)), y(b, nb < 0 ? wcslen(b) : size_t(nb));
  if (ordinal && !ignore_case) {
    int r = x.compare(y);
    return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
  }
  int r = text::icompare(x, y);
  if (r == 0 && !ignore_case) {
    // Word sort: letters first without case; lower case before upper at the first tie.
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) {
        r = text::lower(x[i]) == x[i] ? -1 : 1;
        break;
      }
  }
  return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

}  // namespace

extern "C" {

UINT WINAPI GetACP(void) { return 1252; }
UINT WINAPI GetOEMCP(void) { return 1252; }

int WINAPI MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  cp = resolve(cp);
  if (!src || cb == 0 || cch < 0 || (dst && cch && reinterpret_cast<const void*>(src) == dst))
    return fail(ERROR_INVALID_PARAMETER, 0);
  if (!known(cp)) return fail(ERROR_INVALID_PARAMETER, 0);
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
        w = 0xFFFD;
      }
      out.push_back(w);
    }
  }
  if (cch == 0) return static_cast<int>(out.size());
  if (static_cast<size_t>(cch) < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
  out.copy(dst, out.size());
  return static_cast<int>(out.size());
}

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
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = static_cast<uint32_t>(src[i]);
      if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        if (flags & WC_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
      }
    }
    out = text::to_utf8(std::wstring_view(src, n));
  } else {
    bool used = false;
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

int WINAPI CompareStringW(LCID, DWORD flags, PCWSTR s1, int c1, PCWSTR s2, int c2) {
  if (!s1 || !s2 || c1 < -1 || c2 < -1) return fail(ERROR_INVALID_PARAMETER, 0);
  return compare(s1, c1, s2, c2, flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE), false);
}

int WINAPI CompareStringEx(LPCWSTR, DWORD flags, LPCWSTR s1, int c1, LPCWSTR s2, int c2, void*, LPVOID, LPARAM) {
  return CompareStringW(0, flags, s1, c1, s2, c2);
}

int WINAPI CompareStringOrdinal(LPCWSTR s1, int c1, LPCWSTR s2, int c2, BOOL ignore_case) {
  if (!s1 || !s2) return fail(ERROR_INVALID_PARAMETER, 0);
  return compare(s1, c1, s2, c2, ignore_case, true);
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return compare(a ? a : L"", -1, b ? b : L"", -1, false, false) - 2; }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return compare(a ? a : L"", -1, b ? b : L"", -1, true, false) - 2; }
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  std::wstring x = text::from_utf8(a ? a : ""), y = text::from_utf8(b ? b : "");
  return compare(x.c_str(), -1, y.c_str(), -1, true, false) - 2;
}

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
  for (wchar_t* p = s; *p; ++p) *p = text::upper(*p);
  return s;
}

LPWSTR WINAPI CharLowerW(LPWSTR s) {
  if (reinterpret_cast<uintptr_t>(s) < 0x10000)
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(text::lower(static_cast<wchar_t>(reinterpret_cast<uintptr_t>(s)))));
  for (wchar_t* p = s; *p; ++p) *p = text::lower(*p);
  return s;
}

DWORD WINAPI CharUpperBuffW(LPWSTR s, DWORD n) {
  for (DWORD i = 0; i < n; ++i) s[i] = text::upper(s[i]);
  return n;
}

DWORD WINAPI CharLowerBuffW(LPWSTR s, DWORD n) {
  for (DWORD i = 0; i < n; ++i) s[i] = text::lower(s[i]);
  return n;
}

}  // extern "C"
