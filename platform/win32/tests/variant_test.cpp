// SAFEARRAYs, variant copies and conversions.
#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

VARIANT make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

TEST(Variant, ChangeTypeConvertsWhatFitsAndRefusesTheRest) {
  struct Case {
    const char* what;
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    long long expected;  // integers and booleans
  };
  auto i4 = [](LONG x) { VARIANT v = make(VT_I4); v.lVal = x; return v; };
  auto ui4 = [](ULONG x) { VARIANT v = make(VT_UI4); v.ulVal = x; return v; };
  auto r8 = [](double x) { VARIANT v = make(VT_R8); v.dblVal = x; return v; };
  auto boolean = [](bool x) { VARIANT v = make(VT_BOOL); v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; };
  Case cases[] = {
      {"I4 to UI4", i4(5), VT_UI4, S_OK, 5},
      {"negative I4 to UI4", i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {"UI4 above I4", ui4(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, 0},
      {"UI4 to I4", ui4(0x00050021u), VT_I4, S_OK, 0x00050021},
      {"I4 to UI1", i4(256), VT_UI1, DISP_E_OVERFLOW, 0},
      {"R8 rounds half to even", r8(2.5), VT_I4, S_OK, 2},
      {"R8 rounds", r8(3.5), VT_I4, S_OK, 4},
      {"true is -1", boolean(true), VT_I4, S_OK, -1},
      {"true does not fit UI4", boolean(true), VT_UI4, DISP_E_OVERFLOW, 0},
      {"empty is 0", make(VT_EMPTY), VT_I4, S_OK, 0},
      {"null has no number", make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"I4 to BOOL", i4(7), VT_BOOL, S_OK, VARIANT_TRUE},
  };
  for (auto& c : cases) {
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr) << c.what;
    if (c.hr != S_OK) {
      EXPECT_EQ(out.vt, VT_EMPTY) << c.what;
      continue;
    }
    EXPECT_EQ(out.vt, c.to) << c.what;
    long long got = out.lVal;
    if (c.to == VT_UI4) got = out.ulVal;
    if (c.to == VT_UI1) got = out.bVal;
    if (c.to == VT_BOOL) got = out.boolVal;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(Variant, TextConvertsBothWaysInPlace) {
  VARIANT v = make(VT_BSTR);
  v.bstrVal = SysAllocString(L" 42 ");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  v.lVal = -7;
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(v.bstrVal, L"-7");
  VARIANT n;
  VariantInit(&n);
  VARIANT word = make(VT_BSTR);
  word.bstrVal = SysAllocString(L"seven");
  EXPECT_EQ(VariantChangeType(&n, &word, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VARIANT t = make(VT_BSTR);
  t.bstrVal = SysAllocString(L"True");
  ASSERT_EQ(VariantChangeType(&n, &t, 0, VT_BOOL), S_OK);
  EXPECT_EQ(n.boolVal, VARIANT_TRUE);
  VariantClear(&v);
  VariantClear(&word);
  VariantClear(&t);
}

TEST(SafeArray, VectorsHaveBoundsElementsAndLocks) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 41);
  ASSERT_TRUE(a);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(a), 1u);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  LONG lo = -1, hi = -1;
  ASSERT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 40);
  EXPECT_EQ(SafeArrayGetUBound(a, 2, &hi), DISP_E_BADINDEX);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  static_cast<uint8_t*>(data)[40] = 0x5A;
  // Locked data cannot go.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(a), S_OK);
  LONG at = 40;
  uint8_t b = 0;
  ASSERT_EQ(SafeArrayGetElement(a, &at, &b), S_OK);
  EXPECT_EQ(b, 0x5A);
  at = 41;
  EXPECT_EQ(SafeArrayGetElement(a, &at, &b), DISP_E_BADINDEX);

  // A variant holding the array copies it deeply and frees it when cleared.
  VARIANT v = make(VT_ARRAY | VT_UI1), copy;
  v.parray = a;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  ASSERT_NE(copy.parray, a);
  static_cast<uint8_t*>(a->pvData)[40] = 0;
  EXPECT_EQ(static_cast<uint8_t*>(copy.parray->pvData)[40], 0x5A);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(SafeArray, StringElementsAreOwnedCopies) {
  SAFEARRAYBOUND b{3, 1};
  SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
  ASSERT_TRUE(a);
  BSTR s = SysAllocString(L"radio");
  LONG at = 2;
  ASSERT_EQ(SafeArrayPutElement(a, &at, s), S_OK);
  SysFreeString(s);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a, &at, &got), S_OK);
  EXPECT_STREQ(got, L"radio");
  SysFreeString(got);
  at = 0;
  EXPECT_EQ(SafeArrayPutElement(a, &at, nullptr), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

}  // namespace
