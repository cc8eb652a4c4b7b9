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
