// BSTRs and variants. A BSTR's block: the byte length (4 bytes), the characters, a
// terminator; the BSTR points at the characters.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "internal.h"

extern "C" {

// Rejects byte counts above 0xFFFFFFF0 so the length still fits the 32-bit prefix. For example, n
// = 0x80000000 gives 0x100000000 bytes, which is over the limit, so the call returns null.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT n) {
  size_t bytes = static_cast<size_t>(n) * sizeof(WCHAR);
  if (bytes > 0xFFFFFFF0u) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(WCHAR)));
  if (!block) return nullptr;
  uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, sizeof len);
  auto* chars = reinterpret_cast<WCHAR*>(block + sizeof len);
  // A null text gives n zero characters rather than failing.
  if (text) std::memcpy(chars, text, bytes);
  else std::memset(chars, 0, bytes);
  // The terminator sits after the n characters and is not counted in the stored length, so the
  // string may hold zeros of its own.
  chars[n] = 0;
  return chars;
}

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  // The length stops at the first zero, so nothing after it is copied.
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void WINAPI SysFreeString(BSTR s) {
  // Steps back over the length prefix to the pointer malloc returned.
  if (s) std::free(reinterpret_cast<unsigned char*>(s) - sizeof(uint32_t));
}

UINT WINAPI SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(s) - sizeof len, sizeof len);
  return len;
}

// An odd byte length rounds down: 9 bytes gives 4 characters.
UINT WINAPI SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(WCHAR); }

void WINAPI VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  // If destroying the array fails, its error is returned and the variant is left as it was.
  if (!(v->vt & VT_BYREF) && (v->vt & VT_ARRAY)) {
    if (v->parray) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    }
  } else if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
      default: break;
    }
  }
  // By-reference values are not released. Zeroing the whole variant makes a second clear do
  // nothing.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
  return S_OK;
}

}  // extern "C"
