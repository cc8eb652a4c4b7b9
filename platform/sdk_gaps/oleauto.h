// mingw-w64's oleauto.h, with VariantCopy and VariantChangeType as the Windows
// documentation declares them: the source VARIANT is const (mingw-w64 leaves it out).
#pragma once
#include_next <oleauto.h>

// C++ overloads, even where mingw-w64 includes this header inside extern "C".
extern "C++" {
inline HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  return VariantCopy(pvargDest, const_cast<VARIANTARG*>(pvargSrc));
}
inline HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeType(pvargDest, const_cast<VARIANTARG*>(pvarSrc), wFlags, vt);
}
}
