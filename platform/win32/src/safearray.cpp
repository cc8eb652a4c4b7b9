// SAFEARRAYs. The descriptor is preceded by 16 bytes whose first two hold the element
// type (FADF_HAVEVARTYPE), as Windows keeps it; the elements live in their own block.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"

namespace {

// Bytes in front of every descriptor. The VARTYPE sits in the first two; allocate, free_descriptor
// and vartype_of must all offset by this same amount.
constexpr size_t kPrefix = 16;

// Byte size of one element. 0 marks a type that SafeArrayCreate refuses. BSTR and interface
// elements hold only pointers, so they are pointer-sized.
ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// FADF_HAVEVARTYPE is always set because every descriptor from allocate carries its type in the
// prefix.
USHORT features(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// Valid only for descriptors made by allocate. memcpy reads the type without assuming the prefix
// is aligned for VARTYPE.
VARTYPE vartype_of(const SAFEARRAY* psa) {
  VARTYPE vt;
  std::memcpy(&vt, reinterpret_cast<const char*>(psa) - kPrefix, sizeof vt);
  return vt;
}

// Product of the element counts of all dimensions; 0 when any dimension is empty. Overflow is
// checked only when the array is created.
size_t count_of(const SAFEARRAY* psa) {
  size_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
  return n;
}

// SAFEARRAY already holds one bound, so only dims - 1 more are added; for 3 dims that is the
// prefix, the struct and 2 extra bounds. calloc leaves cLocks, pvData and the bounds zero. The
// returned pointer lies kPrefix bytes into the block.
SAFEARRAY* allocate(VARTYPE vt, UINT dims) {
  size_t size = kPrefix + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  std::memcpy(block, &vt, sizeof vt);
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<USHORT>(dims);
  psa->fFeatures = features(vt);
  psa->cbElements = element_size(vt);
  return psa;
}

// Takes only pointers returned by allocate, stepping back over the prefix to the start of the
// block.
void free_descriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<char*>(psa) - kPrefix); }

// Releases what the elements own (strings, references, variants).
void clear_elements(SAFEARRAY* psa) {
  // A descriptor without a data block has nothing to release.
  if (!psa->pvData) return;
  size_t n = count_of(psa);
  switch (vartype_of(psa)) {
    case VT_BSTR:
      for (size_t i = 0; i < n; ++i) SysFreeString(static_cast<BSTR*>(psa->pvData)[i]);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      for (size_t i = 0; i < n; ++i)
        if (auto* u = static_cast<IUnknown**>(psa->pvData)[i]) u->Release();
      break;
    case VT_VARIANT:
      for (size_t i = 0; i < n; ++i) VariantClear(&static_cast<VARIANT*>(psa->pvData)[i]);
      break;
    default: break;
  }
}

// Copies one element into place (dst holds nothing that needs freeing).
HRESULT copy_element(VARTYPE vt, void* dst, const void* src, ULONG size) {
  // A BSTR is duplicated with its full length so embedded nulls survive, and null stays null.
  // Interfaces are shared with AddRef; variants are deep-copied by VariantCopy; other types are
  // copied byte for byte.
  switch (vt) {
    case VT_BSTR: {
      BSTR s = *static_cast<const BSTR*>(src);
      BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
      if (s && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(dst) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* u = *static_cast<IUnknown* const*>(src);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(dst) = u;
      return S_OK;
    }
    case VT_VARIANT:
      VariantInit(static_cast<VARIANT*>(dst));
      return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
    default: std::memcpy(dst, src, size); return S_OK;
  }
}

// Address of an element; null when an index is out of bounds. The first index is the
// first dimension, which Windows keeps in the last bound.
char* element_at(SAFEARRAY* psa, const LONG* indices) {
  // The first index has stride 1. Example with bounds {2,0},{3,0} given in that order: indices
  // (1,2) give offset 1 + 2*2 = 5 elements.
  size_t offset = 0, stride = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    // Computed in long long so subtracting a lower bound cannot overflow LONG. With lLbound -1,
    // index -1 maps to 0.
    long long i = static_cast<long long>(indices[d]) - b.lLbound;
    if (i < 0 || i >= static_cast<long long>(b.cElements)) return nullptr;
    offset += static_cast<size_t>(i) * stride;
    stride *= b.cElements;
  }
  return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

}  // namespace

extern "C" {

// Bounds are stored reversed (caller's first bound last). Before each multiply the check ensures n
// * cElements * cbElements still fits in size_t; cbElements is nonzero here, so the division is
// defined. dims above 0xFFFF cannot fit the USHORT cDims.
SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (!dims || !bounds || !element_size(vt) || dims > 0xFFFF) return nullptr;
  SAFEARRAY* psa = allocate(vt, dims);
  if (!psa) return nullptr;
  size_t n = 1;
  for (UINT i = 0; i < dims; ++i) {
    psa->rgsabound[dims - 1 - i] = bounds[i];
    if (bounds[i].cElements && n > std::numeric_limits<size_t>::max() / psa->cbElements / bounds[i].cElements) {
      free_descriptor(psa);
      return nullptr;
    }
    n *= bounds[i].cElements;
  }
  // An array with no elements still gets a one-element block, so pvData is never null for a
  // created array.
  psa->pvData = std::calloc(n ? n : 1, psa->cbElements);
  if (!psa->pvData) {
    free_descriptor(psa);
    return nullptr;
  }
  return psa;
}

// SAFEARRAYBOUND is cElements first, then lLbound.
SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
  SAFEARRAYBOUND b{count, lbound};
  return SafeArrayCreate(vt, 1, &b);
}

// A locked array is refused. Elements release what they own before their block and the descriptor
// are freed.
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  clear_elements(psa);
  std::free(psa->pvData);
  free_descriptor(psa);
  return S_OK;
}

// *out is null on every failure. The copy starts with cLocks 0 whatever the source's lock count
// is.
HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  VARTYPE vt = vartype_of(psa);
  SAFEARRAY* copy = allocate(vt, psa->cDims);
  if (!copy) return E_OUTOFMEMORY;
  // Bounds are copied in their stored (reversed) order, so the copy indexes the same way.
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  size_t n = count_of(psa);
  copy->pvData = std::calloc(n ? n : 1, copy->cbElements);
  if (!copy->pvData) {
    free_descriptor(copy);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < n; ++i) {
    HRESULT hr = copy_element(vt, static_cast<char*>(copy->pvData) + i * copy->cbElements,
                              static_cast<const char*>(psa->pvData) + i * psa->cbElements, psa->cbElements);
    if (FAILED(hr)) {
      // Elements not yet copied are still zero from calloc, which clear_elements treats as empty,
      // so destroying the partial copy releases only what was copied.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = vartype_of(psa);
  return S_OK;
}

// dim is 1-based in the caller's order, so dim 1 is the last stored bound.
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* out) {
  if (!psa || !out) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  *out = psa->rgsabound[psa->cDims - dim].lLbound;
  return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* out) {
  if (!psa || !out) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
  *out = static_cast<LONG>(b.lLbound + static_cast<long long>(b.cElements) - 1);
  return S_OK;
}

// cLocks is a USHORT; stopping at 0xFFFF keeps it from wrapping to 0 and looking unlocked.
HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (!psa->cLocks) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// *data is set only when the lock was taken; each success must be paired with
// SafeArrayUnaccessData.
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// The caller owns what lands in out: a new BSTR, an AddRef'd interface or a copied VARIANT.
HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out) {
  if (!psa || !indices || !out) return E_INVALIDARG;
  char* at = element_at(psa, indices);
  if (!at) return DISP_E_BADINDEX;
  VARTYPE vt = vartype_of(psa);
  if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(out));
  return copy_element(vt, out, at, psa->cbElements);
}

HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* in) {
  if (!psa || !indices) return E_INVALIDARG;
  char* at = element_at(psa, indices);
  if (!at) return DISP_E_BADINDEX;
  VARTYPE vt = vartype_of(psa);
  // Strings and interfaces are passed as themselves, not by address.
  switch (vt) {
    // The new copy is made before the old string is freed, so an allocation failure leaves the
    // element unchanged.
    case VT_BSTR: {
      BSTR s = static_cast<BSTR>(in);
      BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
      if (s && !copy) return E_OUTOFMEMORY;
      SysFreeString(*reinterpret_cast<BSTR*>(at));
      *reinterpret_cast<BSTR*>(at) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    // AddRef comes before the old reference is released, so storing the pointer the element
    // already holds cannot drop its count to zero.
    case VT_DISPATCH: {
      auto* u = static_cast<IUnknown*>(in);
      if (u) u->AddRef();
      if (auto* old = *reinterpret_cast<IUnknown**>(at)) old->Release();
      *reinterpret_cast<IUnknown**>(at) = u;
      return S_OK;
    }
    case VT_VARIANT:
      if (!in) return E_INVALIDARG;
      // VariantCopy clears the destination first, so the old element's contents are released.
      return VariantCopy(reinterpret_cast<VARIANT*>(at), static_cast<const VARIANT*>(in));
    default:
      if (!in) return E_INVALIDARG;
      std::memcpy(at, in, psa->cbElements);
      return S_OK;
  }
}

}  // extern "C"
