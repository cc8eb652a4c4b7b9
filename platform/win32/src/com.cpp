// COM apartments (per thread), class objects and task memory.
#include "com.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "guid_text.h"
#include "internal.h"
#include "random_bytes.h"

using namespace kq::win32;

namespace {

// Per-thread apartment state. count rises with each successful CoInitializeEx and falls with each
// CoUninitialize. single_threaded is fixed by the call that took count from zero, and later calls
// must match it.
struct Apartment {
  unsigned count = 0;  // initialisations not yet undone
  bool single_threaded = false;
};
// Each thread enters and leaves its own apartment. CoGetClassObject and CoRegisterClassObject
// refuse with CO_E_NOTINITIALIZED while the calling thread's count is zero.
thread_local Apartment t_apartment;

// One CoRegisterClassObject call. The entry owns a reference to object, dropped by
// CoRevokeClassObject with the same cookie.
struct Registration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
};

// Process-wide class tables, read and written only under mu. registered is searched before
// builtin, so a class object the process registered hides a built-in class with the same CLSID.
struct Classes {
  std::mutex mu;
  std::vector<Registration> registered;
  std::vector<std::pair<CLSID, ClassFactoryMaker>> builtin;
  // Cookies count up from 1, so 0 never names a registration.
  DWORD next_cookie = 1;
};
Classes& classes() {
  // Allocated on first use and never deleted, so static initialisers of other files can register
  // built-in classes whatever their order, and the tables stay usable during exit.
  static auto* c = new Classes;
  return *c;
}

}  // namespace

namespace kq::win32 {

void register_builtin_class(const CLSID& clsid, ClassFactoryMaker make) {
  auto& c = classes();
  std::lock_guard lock(c.mu);
  // Duplicates are kept; CoGetClassObject uses the last one added for a CLSID.
  c.builtin.emplace_back(clsid, make);
}

bool in_apartment() { return t_apartment.count > 0; }

}  // namespace kq::win32

extern "C" {

// Example: STA then STA gives S_OK then S_FALSE with count 2, and both need a CoUninitialize. A
// following MTA call gives RPC_E_CHANGED_MODE and count stays 2.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD flags) {
  if (reserved) return E_INVALIDARG;
  // Any flags without COINIT_APARTMENTTHREADED count as the multithreaded model.
  bool sta = (flags & COINIT_APARTMENTTHREADED) != 0;
  auto& a = t_apartment;
  if (a.count == 0) {
    a.count = 1;
    a.single_threaded = sta;
    return S_OK;
  }
  if (a.single_threaded != sta) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  // Calls at count zero do nothing, so unbalanced uninitialising cannot wrap the unsigned count.
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null here, so every failure below leaves the caller with null.
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  IUnknown* object = nullptr;
  ClassFactoryMaker make = nullptr;
  {
    auto& c = classes();
    std::lock_guard lock(c.mu);
    for (auto& r : c.registered)
      if (r.clsid == clsid) {
        object = r.object;
        // The reference is taken under the lock, so a CoRevokeClassObject on another thread cannot
        // release the object before QueryInterface below uses it.
        object->AddRef();
        break;
      }
    // This loop has no break, so the last matching built-in entry wins.
    if (!object)
      for (auto& [id, maker] : c.builtin)
        if (id == clsid) make = maker;
  }
  // The maker runs outside the lock, so a factory's construction may call back into these
  // functions without deadlocking.
  if (!object && make) object = make();
  if (!object) return REGDB_E_CLASSNOTREG;
  HRESULT hr = object->QueryInterface(riid, ppv);
  // Either path holds one reference here: the AddRef above or the maker's new one. QueryInterface
  // took its own reference for the caller, so this one is dropped.
  object->Release();
  return hr;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  // Going through CoGetClassObject brings its apartment check, lookup order and
  // REGDB_E_CLASSNOTREG. The lookup does not use context.
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  // Released whether CreateInstance succeeded or not; a new object is then held only through *ppv.
  factory->Release();
  return hr;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD, DWORD, LPDWORD cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  auto& c = classes();
  std::lock_guard lock(c.mu);
  object->AddRef();
  *cookie = c.next_cookie++;
  c.registered.push_back(Registration{*cookie, clsid, object});
  return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    auto& c = classes();
    std::lock_guard lock(c.mu);
    for (auto it = c.registered.begin(); it != c.registered.end(); ++it)
      if (it->cookie == cookie) {
        object = it->object;
        // The entry is erased under the lock and released outside it, so an object whose final
        // Release calls into these functions does not deadlock.
        c.registered.erase(it);
        break;
      }
  }
  // An unknown or already revoked cookie gives E_INVALIDARG.
  if (!object) return E_INVALIDARG;
  object->Release();
  return S_OK;
}

HRESULT WINAPI CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  if (!random_bytes(guid, sizeof *guid)) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  // Keeps the random bits except the version nibble of Data3, which becomes 4, and the top two
  // bits of Data4[0], which become 10, marking the GUID as random.
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

// A size of zero becomes one byte, so a successful allocation is never null. Blocks come from the
// C library, which is why CoTaskMemFree is std::free.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
// A size of zero reallocates to one byte instead of freeing, so pv's replacement stays valid on
// success.
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR out, int max) {
  std::wstring t = guid_text(guid, true);
  // Nothing is written when out is null or max cannot hold the text and its terminator. Success
  // returns the count including the terminator.
  if (!out || max < static_cast<int>(t.size() + 1)) return 0;
  std::memcpy(out, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(t.size() + 1);
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  // A null string is not an error: *clsid is zeroed and S_OK returned.
  if (!text) {
    *clsid = CLSID{};
    return S_OK;
  }
  // A parse failure gives CO_E_CLASSSTRING here but E_INVALIDARG in IIDFromString.
  return parse_guid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = IID{};
    return S_OK;
  }
  return parse_guid(text, iid) ? S_OK : E_INVALIDARG;
}

}  // extern "C"
