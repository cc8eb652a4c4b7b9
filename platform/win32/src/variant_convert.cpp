// VariantCopy and VariantChangeType for the scalar types and strings.
#include <oleauto.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "internal.h"

namespace {

// A value on its way from one type to another.
struct Scalar {
  // Converts automation VARIANTs between scalar types and strings, and copies them.
  // VariantChangeType reads the source into a Scalar, then one of to_signed, to_unsigned, to_real,
  // to_bool or to_text produces the target. The range checks return DISP_E_OVERFLOW when the value
  // does not fit. Text goes through parse, which always yields a real, so strings are rounded like
  // any real. The result is built in a local VARIANT and replaces the destination only once
  // conversion has succeeded.
  enum Kind { integer, unsigned_integer, real, boolean, text } kind = integer;
  // read sets only the field matching kind; the others stay at their defaults.
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  bool b = false;
  std::wstring s;
};

// VT_EMPTY reads as integer 0 and a null BSTR as empty text; any other type, including arrays and
// by-reference values, gives DISP_E_TYPEMISMATCH.
HRESULT read(const VARIANT& v, Scalar* out) {
  switch (v.vt) {
    case VT_EMPTY: out->kind = Scalar::integer; out->i = 0; return S_OK;
    case VT_I1: out->kind = Scalar::integer; out->i = v.cVal; return S_OK;
    case VT_I2: out->kind = Scalar::integer; out->i = v.iVal; return S_OK;
    case VT_I4: out->kind = Scalar::integer; out->i = v.lVal; return S_OK;
    case VT_INT: out->kind = Scalar::integer; out->i = v.intVal; return S_OK;
    case VT_I8: out->kind = Scalar::integer; out->i = v.llVal; return S_OK;
    case VT_UI1: out->kind = Scalar::unsigned_integer; out->u = v.bVal; return S_OK;
    case VT_UI2: out->kind = Scalar::unsigned_integer; out->u = v.uiVal; return S_OK;
    case VT_UI4: out->kind = Scalar::unsigned_integer; out->u = v.ulVal; return S_OK;
    case VT_UINT: out->kind = Scalar::unsigned_integer; out->u = v.uintVal; return S_OK;
    case VT_UI8: out->kind = Scalar::unsigned_integer; out->u = v.ullVal; return S_OK;
    case VT_R4: out->kind = Scalar::real; out->d = v.fltVal; return S_OK;
    case VT_R8: out->kind = Scalar::real; out->d = v.dblVal; return S_OK;
    case VT_BOOL: out->kind = Scalar::boolean; out->b = v.boolVal != VARIANT_FALSE; return S_OK;
    case VT_BSTR:
      out->kind = Scalar::text;
      out->s = v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
      return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Text to a number the way the automation conversions read it: optional blanks and sign,
// decimal digits, an optional fraction and exponent.
HRESULT parse(const std::wstring& text, Scalar* out) {
  std::wstring t = text;
  while (!t.empty() && std::iswspace(t.back())) t.pop_back();
  size_t start = 0;
  while (start < t.size() && std::iswspace(t[start])) ++start;
  t = t.substr(start);
  // Blank or empty text is a type mismatch, not zero.
  if (t.empty()) return DISP_E_TYPEMISMATCH;
  wchar_t* end = nullptr;
  double d = std::wcstod(t.c_str(), &end);
  // The whole trimmed text must be consumed, so 12abc fails.
  if (!end || *end) return DISP_E_TYPEMISMATCH;
  // wcstod also accepts hexadecimal, infinity and NaN forms; any of their letters rejects the
  // text, so 0x10 fails even though wcstod reads all of it.
  if (t.find_first_of(L"xXpPnNiI") != std::wstring::npos) return DISP_E_TYPEMISMATCH;
  out->kind = Scalar::real;
  out->d = d;
  return S_OK;
}

HRESULT to_signed(const Scalar& s, long long lo, long long hi, long long* out) {
  switch (s.kind) {
    case Scalar::integer:
      if (s.i < lo || s.i > hi) return DISP_E_OVERFLOW;
      *out = s.i;
      return S_OK;
    case Scalar::unsigned_integer:
      if (s.u > static_cast<unsigned long long>(hi)) return DISP_E_OVERFLOW;
      *out = static_cast<long long>(s.u);
      return S_OK;
    // True is -1, so it fits only when the range reaches -1; false is always 0.
    case Scalar::boolean: *out = s.b ? -1 : 0; return lo <= -1 || !s.b ? S_OK : DISP_E_OVERFLOW;
    case Scalar::real: {
      double r = std::nearbyint(s.d);  // banker's rounding in the default mode
      // The negated test also rejects NaN. For example, 2.5 rounds to 2 and 3.5 to 4, while
      // 32767.5 rounds to 32768 and overflows VT_I2.
      if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) return DISP_E_OVERFLOW;
      *out = static_cast<long long>(r);
      return S_OK;
    }
    case Scalar::text: {
      Scalar n;
      HRESULT hr = parse(s.s, &n);
      // Text is parsed to a real and converted again, so 12.5 to VT_I2 gives 12.
      return FAILED(hr) ? hr : to_signed(n, lo, hi, out);
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT to_unsigned(const Scalar& s, unsigned long long hi, unsigned long long* out) {
  switch (s.kind) {
    case Scalar::integer:
      // Negative integers overflow rather than wrap: -1 to VT_UI1 fails.
      if (s.i < 0 || static_cast<unsigned long long>(s.i) > hi) return DISP_E_OVERFLOW;
      *out = static_cast<unsigned long long>(s.i);
      return S_OK;
    case Scalar::unsigned_integer:
      if (s.u > hi) return DISP_E_OVERFLOW;
      *out = s.u;
      return S_OK;
    case Scalar::boolean:
      if (s.b) return DISP_E_OVERFLOW;  // VARIANT_TRUE is -1
      *out = 0;
      return S_OK;
    case Scalar::real: {
      double r = std::nearbyint(s.d);
      // -0.4 rounds to -0.0, which passes r >= 0 and stores 0; -0.6 rounds to -1 and overflows.
      if (!(r >= 0 && r <= static_cast<double>(hi))) return DISP_E_OVERFLOW;
      *out = static_cast<unsigned long long>(r);
      return S_OK;
    }
    case Scalar::text: {
      Scalar n;
      HRESULT hr = parse(s.s, &n);
      return FAILED(hr) ? hr : to_unsigned(n, hi, out);
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT to_real(const Scalar& s, double* out) {
  switch (s.kind) {
    case Scalar::integer: *out = static_cast<double>(s.i); return S_OK;
    case Scalar::unsigned_integer: *out = static_cast<double>(s.u); return S_OK;
    case Scalar::boolean: *out = s.b ? -1.0 : 0.0; return S_OK;
    case Scalar::real: *out = s.d; return S_OK;
    case Scalar::text: {
      Scalar n;
      HRESULT hr = parse(s.s, &n);
      if (FAILED(hr)) return hr;
      *out = n.d;
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT to_bool(const Scalar& s, bool* out) {
  if (s.kind == Scalar::text) {
    std::wstring t;
    // Matching is case-insensitive: TRUE and #False# both match.
    for (wchar_t ch : s.s) t += static_cast<wchar_t>(std::towlower(ch));
    if (t == L"true" || t == L"#true#") return *out = true, S_OK;
    if (t == L"false" || t == L"#false#") return *out = false, S_OK;
    double d;
    // Other text must be a number; 2 gives true and 0.0 false.
    HRESULT hr = to_real(s, &d);
    if (FAILED(hr)) return hr;
    return *out = d != 0, S_OK;
  }
  if (s.kind == Scalar::boolean) return *out = s.b, S_OK;
  double d;
  HRESULT hr = to_real(s, &d);
  if (FAILED(hr)) return hr;
  *out = d != 0;
  return S_OK;
}

std::wstring to_text(const Scalar& s) {
  wchar_t buf[64];
  switch (s.kind) {
    case Scalar::integer: std::swprintf(buf, 64, L"%lld", s.i); return buf;
    case Scalar::unsigned_integer: std::swprintf(buf, 64, L"%llu", s.u); return buf;
    case Scalar::boolean: return s.b ? L"True" : L"False";
    // Fifteen significant digits: 0.1 prints as 0.1 and 1e20 as 1e+20.
    case Scalar::real: std::swprintf(buf, 64, L"%.15g", s.d); return buf;
    case Scalar::text: return s.s;
  }
  return {};
}

}  // namespace

extern "C" {

HRESULT WINAPI VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  // Returning early for the same object keeps VariantClear from freeing the value about to be
  // copied.
  if (dest == src) return S_OK;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  // Starts as a bitwise copy. The branches below give dest its own array or string, or an extra
  // interface reference, so dest and src can be cleared independently. By-reference values copy
  // only the pointer.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      hr = SafeArrayCopy(src->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  *dest = copy;
  return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  // The same type is a plain copy; the flags argument is never read.
  if (src->vt == vt) {
    if (dest == src) return S_OK;
    return VariantCopy(dest, src);
  }
  // Arrays and by-reference values are rejected on either side.
  if ((src->vt | vt) & (VT_ARRAY | VT_BYREF)) return DISP_E_TYPEMISMATCH;
  Scalar s;
  HRESULT hr = read(*src, &s);
  if (FAILED(hr)) return hr;
  VARIANT out;
  VariantInit(&out);
  // A VT_EMPTY target leaves out empty, so dest becomes empty.
  out.vt = vt;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  bool b = false;
  // Each case writes its field even when conversion fails, but out is then dropped before it
  // reaches dest.
  switch (vt) {
    case VT_EMPTY: break;
    case VT_I1: hr = to_signed(s, -128, 127, &i); out.cVal = static_cast<CHAR>(i); break;
    case VT_I2: hr = to_signed(s, -32768, 32767, &i); out.iVal = static_cast<SHORT>(i); break;
    case VT_I4:
    // VT_INT shares the 32-bit range of VT_I4.
    case VT_INT: hr = to_signed(s, -2147483648LL, 2147483647LL, &i); out.lVal = static_cast<LONG>(i); break;
    case VT_I8: hr = to_signed(s, INT64_MIN, INT64_MAX, &i); out.llVal = i; break;
    case VT_UI1: hr = to_unsigned(s, 0xFF, &u); out.bVal = static_cast<BYTE>(u); break;
    case VT_UI2: hr = to_unsigned(s, 0xFFFF, &u); out.uiVal = static_cast<USHORT>(u); break;
    case VT_UI4:
    case VT_UINT: hr = to_unsigned(s, 0xFFFFFFFFull, &u); out.ulVal = static_cast<ULONG>(u); break;
    case VT_UI8: hr = to_unsigned(s, UINT64_MAX, &u); out.ullVal = u; break;
    case VT_R4: hr = to_real(s, &d); out.fltVal = static_cast<FLOAT>(d); break;
    case VT_R8: hr = to_real(s, &d); out.dblVal = d; break;
    case VT_BOOL: hr = to_bool(s, &b); out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: {
      // An empty source becomes an empty string rather than 0.
      std::wstring t = src->vt == VT_EMPTY ? std::wstring() : to_text(s);
      out.bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
      if (!out.bstrVal) return E_OUTOFMEMORY;
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  // dest is cleared only now, after s holds its own copy of the value, so dest may be the same
  // VARIANT as src. A failed conversion has already returned with dest untouched.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  *dest = out;
  return S_OK;
}

}  // extern "C"
