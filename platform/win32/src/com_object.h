// Reference counting and IDispatch refusals for the stand-in's own COM objects.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <initializer_list>
#include <string>

namespace kq::win32 {

// One interface I (and its IUnknown), answering QueryInterface for the given IIDs.
template <class I>
class ComObject : public I {
 public:
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }

 protected:
  HRESULT answer(REFIID riid, void** ppv, std::initializer_list<const IID*> iids) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    bool known = riid == IID_IUnknown;
    for (const IID* iid : iids) known = known || riid == *iid;
    if (!known) return E_NOINTERFACE;
    *ppv = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An IDispatch interface whose late binding is not provided: callers use the vtable.
template <class I>
class DispatchObject : public ComObject<I> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

// The class factory of a stand-in class T (made with new, reference count 1).
template <class T>
class ClassFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return this->answer(riid, ppv, {&IID_IClassFactory});
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new T;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// A BSTR copy of the text into *out; E_POINTER for a null out.
inline HRESULT give_bstr(const std::wstring& s, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace kq::win32
