// BSTR and VARIANT helpers. A BSTR is preceded by its length in bytes (characters times
// sizeof(WCHAR)) and followed by a terminator; it is freed with SysFreeString.
#pragma once
#include "oaidl.h"

WINBASEAPI BSTR WINAPI SysAllocString(const OLECHAR* psz);
WINBASEAPI BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WINBASEAPI void WINAPI SysFreeString(BSTR bstrString);
WINBASEAPI UINT WINAPI SysStringLen(BSTR pbstr);
WINBASEAPI UINT WINAPI SysStringByteLen(BSTR bstr);
WINBASEAPI void WINAPI VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (a BSTR, a reference) and leaves it VT_EMPTY.
WINBASEAPI HRESULT WINAPI VariantClear(VARIANTARG* pvarg);

#ifndef DISP_E_OVERFLOW
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#endif
#ifndef DISP_E_BADVARTYPE
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#endif
#ifndef DISP_E_ARRAYISLOCKED
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)
#endif

// Deep copy: BSTRs and arrays are duplicated, interfaces get a reference.
WINBASEAPI HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Conversions between the integer types, VT_R4/VT_R8, VT_BOOL and VT_BSTR (decimal
// text), and from VT_EMPTY; DISP_E_OVERFLOW when the value does not fit,
// DISP_E_TYPEMISMATCH for text that is no number or a type without conversion.
// pvargDest may be pvarSrc.
WINBASEAPI HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                            VARTYPE vt);

// Element types: the integer and floating types, VT_BOOL, VT_ERROR, VT_DATE, VT_BSTR,
// VT_VARIANT, VT_UNKNOWN and VT_DISPATCH.
WINBASEAPI SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
WINBASEAPI SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// DISP_E_ARRAYISLOCKED while locked or accessed.
WINBASEAPI HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa);
WINBASEAPI HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
WINBASEAPI UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa);
WINBASEAPI UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa);
WINBASEAPI HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim counts from 1 (the first dimension); DISP_E_BADINDEX outside.
WINBASEAPI HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
WINBASEAPI HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
WINBASEAPI HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa);
WINBASEAPI HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa);
WINBASEAPI HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
WINBASEAPI HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa);
// rgIndices: one index per dimension, the first dimension first.
WINBASEAPI HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
WINBASEAPI HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
