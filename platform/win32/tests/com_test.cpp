// COM apartments, class objects, GUIDs and BSTRs; random bytes of CryptoAPI and CNG.
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kq/testing/machine_test.h"

namespace {

// The class ID these tests register and create; it is not registered when the tests start, so only
// a class object this process registers makes it creatable.
DEFINE_GUID(kWidgetClass, 0x0badf00d, 0x1234, 0x4567, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67);

// A class object that makes plain IUnknown objects and counts what is alive.
std::atomic<int> g_alive{0};

// Exposes only IUnknown; the count starts at 1 for the creator, and g_alive rises and falls with
// construction and destruction so tests can see whether an instance still lives.
struct Widget final : IUnknown {
  std::atomic<ULONG> refs{1};
  Widget() { ++g_alive; }
  ~Widget() { --g_alive; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // On failure the out pointer is cleared before E_NOINTERFACE returns, so callers never see a
    // stale value.
    if (riid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs;
    // The last Release deletes the object, so a Widget must live on the heap.
    if (n == 0) delete this;
    return n;
  }
};

struct WidgetFactory : IClassFactory {
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Release never deletes: the factory lives on the test's stack, and the count is only read back
  // to check that COM let go of its references.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // Aggregation is refused, so the outer pointer must be null.
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* w = new Widget;
    HRESULT hr = w->QueryInterface(riid, ppv);
    // The constructor gives 1 reference and a successful QueryInterface adds 1; dropping the
    // creator's here leaves the caller holding the only one. If the interface is refused, the
    // count falls from 1 to 0 and the Widget deletes itself.
    w->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

TEST(Com, ApartmentsArePerThreadAndCounted) {
  struct Step {
    DWORD model;
    HRESULT want;
  } steps[] = {{COINIT_APARTMENTTHREADED, S_OK},
               {COINIT_APARTMENTTHREADED, S_FALSE},
               {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
               {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE}};
  // Each thread has one apartment with a count: the first STA call gives S_OK, a repeat gives
  // S_FALSE and adds a count, an MTA request fails with RPC_E_CHANGED_MODE and adds nothing, and
  // DISABLE_OLE1DDE keeps the model, so it gives S_FALSE.
  for (const auto& s : steps) EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.want) << s.model;

  // Another thread has no apartment of its own yet and chooses freely.
  std::thread([] {
    IUnknown* p = nullptr;
    // This thread has not initialised COM, so creation fails even though the main thread has an
    // apartment.
    EXPECT_EQ(CoCreateInstance(kWidgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();

  // Three successful initialisations, three uninitialisations; the changed-mode one needs none.
  for (int i = 0; i < 3; ++i) CoUninitialize();
  // With all three counts released the thread has no apartment, so the multithreaded model is
  // accepted now.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST(Com, ClassObjectsOfTheProcessAreFoundOthersAreNotRegistered) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IUnknown* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kWidgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);

  // The factory is on the stack, so it must be revoked before the test returns; COM keeps its
  // pointer while it is registered.
  WidgetFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kWidgetClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_EQ(CoCreateInstance(kWidgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
  // One Widget lives while p holds it and the single Release deletes it, so CreateInstance left
  // the caller exactly one reference.
  EXPECT_EQ(g_alive.load(), 1);
  p->Release();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs.load(), 1u);  // the registration's reference is gone
  EXPECT_EQ(CoCreateInstance(kWidgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(Com, GuidsTextAndStrings) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(a, b);
  for (const GUID& g : {a, b}) {
    // Random GUIDs carry version 4 in the top nibble of Data3 and the bits 10 in the top two bits
    // of Data4[0].
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
  }
  wchar_t text[39];
  // The return counts the terminator: 38 characters plus 1 make 39, so a 38-slot buffer is too
  // small and gives 0.
  ASSERT_EQ(StringFromGUID2(kWidgetClass, text, 39), 39);
  EXPECT_STREQ(text, L"{0BADF00D-1234-4567-89AB-CDEF01234567}");
  EXPECT_EQ(StringFromGUID2(kWidgetClass, text, 38), 0);
  CLSID back{};
  // Parsing accepts lowercase hex but needs the braces; the unbraced form below is rejected.
  ASSERT_EQ(CLSIDFromString(L"{0badf00d-1234-4567-89ab-cdef01234567}", &back), S_OK);
  EXPECT_EQ(back, kWidgetClass);
  EXPECT_EQ(CLSIDFromString(L"0badf00d-1234-4567-89ab-cdef01234567", &back), CO_E_CLASSSTRING);

  BSTR s = SysAllocString(L"h\u00e9llo");
  ASSERT_NE(s, nullptr);
  // The é is one UTF-16 unit, so the string is 5 characters and 10 bytes; the 4-byte prefix before
  // the pointer holds that byte count, terminator excluded.
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 5 * sizeof(WCHAR));
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(s) - 4, 4);
  EXPECT_EQ(prefix, 5 * sizeof(WCHAR));
  VARIANT v;
  VariantInit(&v);
  // The VARIANT takes ownership of s; after VariantClear s must not be used or freed again.
  v.vt = VT_BSTR;
  v.bstrVal = s;
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Crypt, VerifyContextsGiveRandomBytes) {
  HCRYPTPROV prov = 0;
  // A verify context needs no key container and is enough for CryptGenRandom.
  ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  BYTE a[32] = {}, b[32] = {}, zero[32] = {};
  ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  // A released provider handle is rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CryptGenRandom(prov, sizeof a, a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  struct Case {
    LPCWSTR container;
    LPCWSTR provider;
    DWORD type;
    DWORD flags;
    HRESULT error;
  } cases[] = {
      {nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
      {L"mine", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET},
      {nullptr, L"No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
      {nullptr, MS_DEF_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
      {nullptr, nullptr, 99, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
  };
  for (const auto& c : cases) {
    // Each failed acquire sets the last error to the code the case expects.
    EXPECT_FALSE(CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }

  BYTE c[16] = {};
  // A null algorithm handle works only with BCRYPT_USE_SYSTEM_PREFERRED_RNG; with flags 0 it is an
  // invalid handle.
  EXPECT_EQ(BCryptGenRandom(nullptr, c, sizeof c, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  EXPECT_NE(std::memcmp(c, zero, sizeof c), 0);
  EXPECT_EQ(BCryptGenRandom(nullptr, c, sizeof c, 0), STATUS_INVALID_HANDLE);
}

class SystemLoad : public kq::testing::MachineTest {};

TEST_F(SystemLoad, MemoryAndProcessorTimesAreTheHosts) {
  MEMORYSTATUSEX m{};
  // The call fails until dwLength holds the structure's size.
  EXPECT_FALSE(GlobalMemoryStatusEx(&m));
  m.dwLength = sizeof m;
  ASSERT_TRUE(GlobalMemoryStatusEx(&m));
  EXPECT_GT(m.ullTotalPhys, 0u);
  EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
  EXPECT_LE(m.dwMemoryLoad, 100u);
  FILETIME idle, kernel, user;
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  // Joins the two 32-bit halves into one 64-bit count.
  auto v = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  EXPECT_GE(v(kernel), v(idle));  // kernel time includes idle time
  EXPECT_GT(v(kernel) + v(user), 0u);
}

}  // namespace
